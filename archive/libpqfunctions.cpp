/*
 * Resolves libpq's functions at run time and hands them out as one table of function pointers. The
 * first call to loadLibPq() does the work; later calls reuse its outcome, success or failure
 * alike. pq() is the shorthand for code that runs after a successful load.
 */
#include "libpqfunctions.h"

#include <QLibrary>
#include <type_traits>

namespace kyrane {

const LibPq* loadLibPq(std::string* why)
{
    // Kept as long as the result, so that a call after a failed first one can still report the
    // reason.
    static std::string failure;
    static const LibPq* const loaded = [] {
        static QLibrary library(QStringLiteral("pq"), 5);
        if (!library.load()) {
            failure = library.errorString().toStdString();
            return static_cast<const LibPq*>(nullptr);
        }
        static LibPq f;
        bool ok = true;
        const auto resolve = [&ok](auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(
                library.resolve(name));
            // The first missing function gives the message and later ones leave it alone; a single
            // one missing makes the whole table unavailable.
            if (!function && ok) {
                failure = library.errorString().toStdString();
                ok = false;
            }
        };
        resolve(f.PQclear, "PQclear");
        resolve(f.PQcmdTuples, "PQcmdTuples");
        resolve(f.PQenterPipelineMode, "PQenterPipelineMode");
        resolve(f.PQerrorMessage, "PQerrorMessage");
        resolve(f.PQexec, "PQexec");
        resolve(f.PQexecParams, "PQexecParams");
        resolve(f.PQexitPipelineMode, "PQexitPipelineMode");
        resolve(f.PQgetResult, "PQgetResult");
        resolve(f.PQgetlength, "PQgetlength");
        resolve(f.PQgetvalue, "PQgetvalue");
        resolve(f.PQnfields, "PQnfields");
        resolve(f.PQntuples, "PQntuples");
        resolve(f.PQpipelineSync, "PQpipelineSync");
        resolve(f.PQputCopyData, "PQputCopyData");
        resolve(f.PQputCopyEnd, "PQputCopyEnd");
        resolve(f.PQresultErrorField, "PQresultErrorField");
        resolve(f.PQresultStatus, "PQresultStatus");
        resolve(f.PQsendQueryParams, "PQsendQueryParams");
        resolve(f.PQsetNoticeProcessor, "PQsetNoticeProcessor");
        resolve(f.PQstatus, "PQstatus");
        resolve(f.PQtransactionStatus, "PQtransactionStatus");
        return ok ? static_cast<const LibPq*>(&f) : nullptr;
    }();
    if (!loaded && why)
        *why = failure;
    return loaded;
}

const LibPq& pq()
{
    // Dereferences without a check: loadLibPq() must have succeeded before this is called,
    // directly or through PgResult.
    return *loadLibPq();
}

} // namespace kyrane
