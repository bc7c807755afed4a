// Records of stored files (small named blobs such as notification sounds, kept under a
// relative path with "/" between folder levels) and of the database dump. Value types;
// any thread.
#pragma once

#include "common/api/api_data.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace ec2 {

struct ApiStoredFilePath: ApiData
{
    ApiStoredFilePath() = default;
    explicit ApiStoredFilePath(const QString& path): path(path) {}

    QString path;
};
WM_DECLARE_FIELDS_DERIVED(ApiStoredFilePath, ApiData, (path))
using ApiStoredFilePathList = std::vector<ApiStoredFilePath>;
// The entries of one stored-file folder.
using ApiStoredDirContents = std::vector<ApiStoredFilePath>;

struct ApiStoredFileData: ApiData
{
    QString path;
    QByteArray data;
};
WM_DECLARE_FIELDS_DERIVED(ApiStoredFileData, ApiData, (path)(data))
using ApiStoredFileDataList = std::vector<ApiStoredFileData>;

// The whole database file.
struct ApiDatabaseDumpData: ApiData
{
    QByteArray data;
};
WM_DECLARE_FIELDS_DERIVED(ApiDatabaseDumpData, ApiData, (data))

} // namespace ec2
