/*
 * Keeps messages in an append-only file, each preceded by its size, so a payload may contain tabs
 * and newlines. After open(), leftOver() reads back what is there, append() and sync() add to it,
 * and clear() empties it once the batch is stored.
 */
#include "spool.h"

#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace kyrane {

bool Spool::open(const std::string& path, std::string& error)
{
    m_file.setFileName(QFile::decodeName(path.c_str()));
    // Unbuffered writes go straight to the system, so a full disk shows in append()'s result and
    // sync() leaves nothing behind in Qt.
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
        // The size follows the last tab, so a tab within the topic does no harm.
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

bool Spool::append(const QString& topic, const QByteArray& payload, std::string& error)
{
    const qint64 before = m_file.size();
    const QByteArray record =
        topic.toUtf8() + '\t' + QByteArray::number(payload.size()) + '\n' + payload;
    errno = 0;
    if (m_file.write(record) == record.size())
        return true;
    error = errno != 0 ? std::strerror(errno) : m_file.errorString().toStdString();
    m_file.unsetError();
    // A partial record left in place would make leftOver() take the next record's bytes for its
    // payload.
    m_file.resize(before);
    return false;
}

bool Spool::sync(std::string& error)
{
    if (::fdatasync(m_file.handle()) == 0)
        return true;
    error = std::strerror(errno);
    return false;
}

void Spool::clear()
{
    m_file.resize(0);
}

} // namespace kyrane
