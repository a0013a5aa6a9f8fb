#pragma once

#include "dialogs.h"
#include "worked_example.h"

#include <QFile>
#include <QString>
#include <QStringList>
#include <deque>
#include <stdexcept>

namespace kyrane::test {

/// Dialogs that answer from queues and record what the window reported.
class FakeDialogs : public Dialogs {
public:
    FakeDialogs() { Dialogs::install(this); }
    ~FakeDialogs() override { Dialogs::install(nullptr); }

    std::deque<QString> openAnswers; // "" = cancelled
    std::deque<QString> saveAnswers;
    QStringList errors;
    QString lastDir;
    QString lastFilter;

    QString openFileName(QWidget*, const QString& dir, const QString& filter) override
    {
        lastDir = dir;
        lastFilter = filter;
        return take(openAnswers);
    }
    QString saveFileName(
        QWidget*, const QString& dir, const QString& filter, const QString&) override
    {
        lastDir = dir;
        lastFilter = filter;
        return take(saveAnswers);
    }
    QString folderName(QWidget*, const QString& dir) override
    {
        lastDir = dir;
        return take(folderAnswers);
    }
    std::deque<QString> folderAnswers;
    bool question(QWidget*, const QString&, const QString&) override { return false; }
    void error(QWidget*, const QString& message) override { errors << message; }

private:
    static QString take(std::deque<QString>& answers)
    {
        if (answers.empty())
            return {};
        QString answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

/// Writes `lines`, each ended by CR LF as the converter writes them.
inline void writeCsv(const QString& path, const QStringList& lines)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot write " + path.toStdString());
    for (const QString& line : lines)
        file.write(line.toLatin1() + "\r\n");
}

/// One sequence of `measures` measures, one every 1/100 s from 0, under header lines as long as
/// the photometer writes them.
inline void writeLongSequence(const QString& path, int measures)
{
    QByteArray text = "Id : 0000042\r\nDate : 2017/05/23\r\nTime : 21:45:30\r\n"
                      "Latitude : 48_59.99999\r\nLongitude : 005_59.99999\r\n";
    text.reserve(text.size() + qsizetype(measures) * 18);
    for (int i = 0; i < measures; ++i)
        text += QByteArray::number(i).rightJustified(7, '0') + ";00004660\r\n";
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.flush())
        throw std::runtime_error("cannot write " + path.toStdString());
}

/// The converter's worked example: one header block and two measures, a line each.
inline const QStringList workedExample =
    QString::fromStdString(worked::Csv).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);

/// Five header lines for block `n`, each carrying n so that every label differs between blocks.
inline QStringList header(int n)
{
    const QString d = QString::number(n);
    return { "Id : 000000" + d, "Date : 2020/01/0" + d, "Time : 0" + d + ":00:00",
        "Latitude : 4" + d + "_00.00000", "Longitude : 00" + d + "_00.00000" };
}

} // namespace kyrane::test
