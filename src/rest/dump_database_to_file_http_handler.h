// DumpDatabaseToFileHttpHandler: the GET handler of "dumpDatabaseToFile", a query handler
// that copies the database into a file. Its "folder" item may only be a plain file name,
// and the copy is made inside the backup directory configured at registration: empty
// names, ".", "..", names with '/' or '\', absolute paths, names that are links and names
// of files that exist are refused with 400 before anything runs; without a usable directory the command
// answers 500. Both answer the JSON REST result with the reason. The database layer then gets the absolute path inside the directory
// (and never overwrites a file). Only administrators may run it (403).
//
// Requires of QueryProcessor what QueryHttpHandler2 does, for In ApiStoredFilePath and
// Out qint64 (the copy's size in bytes, the answer). Any connection thread.
#pragma once

#include "rest/ec2_base_query_http_handler.h"
#include "rest/rest_refusal.h"

#include "common/api/api_stored_file_data.h"

#include <QtCore/QString>

#include <utility>

namespace ec2 {

// Replaces *fileName with its absolute path inside backupDirectory (made when missing);
// nothing refused, or why the name or the directory cannot be used.
RestRefusal confineToBackupDirectory(const QString& backupDirectory, QString* fileName);

template<class QueryProcessor>
class DumpDatabaseToFileHttpHandler:
    public BaseQueryHttpHandler<ApiStoredFilePath, qint64, DumpDatabaseToFileHttpHandler<QueryProcessor>>
{
    using Base = BaseQueryHttpHandler<ApiStoredFilePath, qint64, DumpDatabaseToFileHttpHandler>;

public:
    DumpDatabaseToFileHttpHandler(QueryProcessor* queryProcessor, QString backupDirectory):
        Base(ApiCommand::dumpDatabaseToFile),
        m_queryProcessor(queryProcessor),
        m_backupDirectory(std::move(backupDirectory))
    {
    }

    RestRefusal prepareInput(ApiStoredFilePath* input)
    {
        return confineToBackupDirectory(m_backupDirectory, &input->path);
    }

    template<class Handler>
    void processQueryAsync(const ApiStoredFilePath& input, Handler handler)
    {
        m_queryProcessor->template processQueryAsync<ApiStoredFilePath, qint64>(
            ApiCommand::dumpDatabaseToFile, input, std::move(handler));
    }

private:
    QueryProcessor* const m_queryProcessor;
    const QString m_backupDirectory;
};

} // namespace ec2
