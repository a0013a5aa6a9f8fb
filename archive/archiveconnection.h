#pragma once

// Inside archive/ only: the Qt SQL connection of an open archive, as the facade, the schema and
// the readings engines share it, and the little conversions they all make.

#include "archiveaddress.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <cstdint>
#include <string>

namespace kyrane {

/// An open archive's connection by name, with its address for messages.
class ArchiveConnection {
public:
    ArchiveConnection(QString name, ArchiveAddress address);

    /// The Qt SQL connection (registered under the name by whoever opens it).
    QSqlDatabase db() const { return QSqlDatabase::database(m_name, false); }
    const QString& name() const { return m_name; }
    const ArchiveAddress& address() const { return m_address; }

    /// "what (URL): detail", the detail without its trailing line ends.
    std::string failure(const std::string& what, const QString& detail) const;
    /// Runs `sql` with `values` bound in order; the query stays usable for its rows.
    bool run(
        QSqlQuery& query, const QString& sql, const QVariantList& values, std::string& error) const;
    /// Runs a statement without parameters or rows.
    bool run(const QString& sql, std::string& error) const;

private:
    QString m_name;
    ArchiveAddress m_address;
};

/// A std::string as a QString.
inline QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

/// Milliseconds since 1970-01-01T00:00Z now: the `received` of a row.
std::int64_t nowMs();

} // namespace kyrane
