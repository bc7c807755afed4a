// WmStoredFileManager<QueryProcessorType>: named byte blobs kept in every server's
// database: read one, list a folder, add (or replace) one, delete one. No operation
// produces updateStoredFile: adding an existing path replaces its bytes.
//
// Ownership: made by its connection over the connection's query processor (not owned).
// Threading: any thread; see manager_framework.h for where handlers run.
#pragma once

#include "managers/manager_framework.h"
#include "managers/notification_managers.h"

namespace ec2 {

template<class QueryProcessorType>
class WmStoredFileManager: public WmStoredFileNotificationManager
{
    using Framework = WmManagerFramework<QueryProcessorType>;

public:
    WmStoredFileManager(QueryProcessorType* queryProcessor, const ResourceContext& context):
        WmStoredFileNotificationManager(context), m_framework(queryProcessor)
    {
    }

    // The operation table: command, record, path, what the handler gets.

    int getStoredFile(const QString& path, impl::TwoParamHandlerPtr<QByteArray> handler) override
    {
        return m_framework.template query<ApiStoredFileData>(ApiCommand::getStoredFile, ApiStoredFilePath(path),
            handler, [](const ApiStoredFileData& file, QByteArray* data) { *data = file.data; });
    }

    int addStoredFile(const QString& path, const QByteArray& data, impl::OneParamHandlerPtr handler) override
    {
        return m_framework.update(prepareTransaction(path, data), handler);
    }

    int deleteStoredFile(const QString& path, impl::OneParamHandlerPtr handler) override
    {
        return m_framework.update(prepareTransaction(path), handler);
    }

    int listDirectory(const QString& folder, impl::TwoParamHandlerPtr<QStringList> handler) override
    {
        return m_framework.template query<ApiStoredDirContents>(ApiCommand::listDirectory, ApiStoredFilePath(folder),
            handler,
            [](const ApiStoredDirContents& contents, QStringList* names)
            {
                for (const ApiStoredFilePath& entry: contents)
                    names->append(entry.path);
            });
    }

    // --- transaction builders -----------------------------------------------------------

    static WmTransaction<ApiStoredFileData> prepareTransaction(const QString& path, const QByteArray& data)
    {
        ApiStoredFileData params;
        params.path = path;
        params.data = data;
        return Framework::transaction(ApiCommand::addStoredFile, params);
    }
    static WmTransaction<ApiStoredFilePath> prepareTransaction(const QString& path)
    {
        return Framework::transaction(ApiCommand::removeStoredFile, ApiStoredFilePath(path));
    }

private:
    const Framework m_framework;
};

} // namespace ec2
