#pragma once
// Messages received and not yet written to the archive, on disk: the broker is told a message
// arrived as soon as the MQTT library reads it, so until its batch is written the spool is the
// only copy. Each record is "TOPIC\tSIZE\n" and the payload; a record cut short by a crash is
// dropped.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <string>
#include <utility>
#include <vector>

namespace kyrane {

/// The spool file of the archive's receiving side.
class Spool {
public:
    /// Opens (and creates, with its folder) the spool at `path`; false with `error` set.
    bool open(const std::string& path, std::string& error);
    /// The records kept by a run that ended before writing them, in arrival order.
    std::vector<std::pair<QString, QByteArray>> leftOver();
    /// Keeps a message until clear(); false with `error` set when it could not be written whole
    /// (a full disk): what was cut is taken back.
    bool append(const QString& topic, const QByteArray& payload, std::string& error);
    /// Flushes what was appended to the disk itself; false with `error` set when it could not.
    bool sync(std::string& error);
    /// Everything in it is in the archive.
    void clear();

private:
    QFile m_file;
};

} // namespace kyrane
