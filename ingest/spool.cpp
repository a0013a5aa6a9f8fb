#include "spool.h"

#include <QDir>
#include <QFileInfo>

namespace kyrane {

bool Spool::open(const std::string& path, std::string& error)
{
    m_file.setFileName(QFile::decodeName(path.c_str()));
    if (!QDir().mkpath(QFileInfo(m_file).absolutePath()) ||
        !m_file.open(QIODevice::ReadWrite | QIODevice::Append | QIODevice::Unbuffered)) {
        error = "Cannot open the spool " + path + ": " + m_file.errorString().toStdString();
        return false;
    }
    return true;
}

std::vector<std::pair<QString, QByteArray>> Spool::leftOver()
{
    std::vector<std::pair<QString, QByteArray>> out;
    m_file.seek(0);
    const QByteArray all = m_file.readAll();
    qsizetype at = 0;
    while (at < all.size()) {
        const qsizetype end = all.indexOf('\n', at);
        if (end < 0)
            break;
        const QByteArray head = all.mid(at, end - at);
        const qsizetype tab = head.lastIndexOf('\t');
        bool ok = false;
        const qsizetype size = tab < 0 ? 0 : head.mid(tab + 1).toLongLong(&ok);
        if (!ok || size < 0 || end + 1 + size > all.size())
            break;
        out.emplace_back(QString::fromUtf8(head.left(tab)), all.mid(end + 1, size));
        at = end + 1 + size;
    }
    return out;
}

void Spool::append(const QString& topic, const QByteArray& payload)
{
    m_file.write(topic.toUtf8() + '\t' + QByteArray::number(payload.size()) + '\n' + payload);
}

void Spool::clear()
{
    m_file.resize(0);
}

} // namespace kyrane
