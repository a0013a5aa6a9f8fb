#pragma once

// Readable failure messages for the Qt values these tests compare.

#include <QByteArray>
#include <QDate>
#include <QString>
#include <QTime>
#include <ostream>

inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

inline void PrintTo(const QDate& d, std::ostream* os)
{
    *os << d.toString(Qt::ISODate).toStdString();
}

inline void PrintTo(const QTime& t, std::ostream* os)
{
    *os << (t.isValid() ? t.toString("HH:mm:ss").toStdString() : std::string("(no time)"));
}

// Byte strings can be megabytes long: their size and first bytes say enough.
inline void PrintTo(const QByteArray& b, std::ostream* os)
{
    *os << b.size() << " bytes: " << b.left(24).toHex(' ').toStdString()
        << (b.size() > 24 ? " ..." : "");
}
