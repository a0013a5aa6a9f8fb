#pragma once

// Whole-file reads and writes for tests that check what a tool or the window wrote.

#include <QByteArray>
#include <QFile>
#include <QString>

namespace kyrane::testing {

/// The whole file, or empty when it cannot be read.
inline QByteArray readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

/// Writes `bytes` as the whole file; false when it could not.
inline bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace kyrane::testing
