/*
 * Runs SQL on a named Qt connection and words its failures so that they name the archive. Both
 * run() overloads set `error` only when they return false and leave it untouched on success, so
 * callers go by the return value.
 */
#include "archiveconnection.h"

#include <QSqlError>
#include <chrono>
#include <utility>

namespace kyrane {

namespace {

std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

} // namespace

ArchiveConnection::ArchiveConnection(QString name, ArchiveAddress address)
    : m_name(std::move(name))
    , m_address(std::move(address))
{
}

std::string ArchiveConnection::failure(const std::string& what, const QString& detail) const
{
    return what + " (" + archiveUrlText(m_address) + "): " + trimmed(detail.toStdString());
}

bool ArchiveConnection::run(
    QSqlQuery& query, const QString& sql, const QVariantList& values, std::string& error) const
{
    // A refused statement returns before values are bound, and its message differs from that of
    // one that fails while running.
    if (!query.prepare(sql)) {
        error = failure("Archive statement refused", query.lastError().text());
        return false;
    }
    for (const QVariant& v : values)
        query.addBindValue(v);
    if (!query.exec()) {
        error = failure("Archive write or read failed", query.lastError().text());
        return false;
    }
    return true;
}

bool ArchiveConnection::run(const QString& sql, std::string& error) const
{
    QSqlQuery query(db());
    if (!query.exec(sql)) {
        error = failure("Archive statement failed", query.lastError().text());
        return false;
    }
    return true;
}

// This is wall-clock time: a later call can return a smaller value when the system clock is set
// back.
std::int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace kyrane
