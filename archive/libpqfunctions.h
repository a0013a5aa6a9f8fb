#pragma once

// Inside archive/ only: libpq's functions, as the bulk paths of a PostgreSQL archive call them.
// They are resolved on the library once such an archive is open (its Qt driver has loaded it
// then) rather than linked. Linked, it would load with every program that can open an archive,
// SQLite or not, and with it the twenty libraries it needs: a seventh of the start of
// kyrane-plot.

#include <libpq-fe.h>
#include <string>

namespace kyrane {

/// libpq's functions the archive calls.
struct LibPq {
    decltype(&::PQclear) PQclear = nullptr;
    decltype(&::PQcmdTuples) PQcmdTuples = nullptr;
    decltype(&::PQenterPipelineMode) PQenterPipelineMode = nullptr;
    decltype(&::PQerrorMessage) PQerrorMessage = nullptr;
    decltype(&::PQexec) PQexec = nullptr;
    decltype(&::PQexecParams) PQexecParams = nullptr;
    decltype(&::PQexitPipelineMode) PQexitPipelineMode = nullptr;
    decltype(&::PQgetResult) PQgetResult = nullptr;
    decltype(&::PQgetlength) PQgetlength = nullptr;
    decltype(&::PQgetvalue) PQgetvalue = nullptr;
    decltype(&::PQnfields) PQnfields = nullptr;
    decltype(&::PQntuples) PQntuples = nullptr;
    decltype(&::PQpipelineSync) PQpipelineSync = nullptr;
    decltype(&::PQputCopyData) PQputCopyData = nullptr;
    decltype(&::PQputCopyEnd) PQputCopyEnd = nullptr;
    decltype(&::PQresultErrorField) PQresultErrorField = nullptr;
    decltype(&::PQresultStatus) PQresultStatus = nullptr;
    decltype(&::PQsendQueryParams) PQsendQueryParams = nullptr;
    decltype(&::PQsetNoticeProcessor) PQsetNoticeProcessor = nullptr;
    decltype(&::PQstatus) PQstatus = nullptr;
    decltype(&::PQtransactionStatus) PQtransactionStatus = nullptr;
};

/// The functions, or null (with `why` set) when the library or one of them cannot be found.
const LibPq* loadLibPq(std::string* why = nullptr);

/// The functions, once a PostgreSQL archive is open (which loaded them).
const LibPq& pq();

/// Owns a PGresult until the end of its scope.
struct PgResult {
    PGresult* r;
    explicit PgResult(PGresult* result)
        : r(result)
    {
    }
    ~PgResult() { pq().PQclear(r); }
    PgResult(const PgResult&) = delete;
    PgResult& operator=(const PgResult&) = delete;
    /// Whether there is a result and it has `status`.
    bool is(ExecStatusType status) const { return r && pq().PQresultStatus(r) == status; }
};

} // namespace kyrane
