// Records of opening a connection: what a client tells about the machine it runs on, the
// login items of a connect request, and what a connection reports about its server.
// Value types; any thread.
#pragma once

#include "common/api/api_data.h"
#include "common/identity/wm_software_version.h"
#include "common/encoding/wm_url_encodings.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace ec2 {

// A client program's description of its machine; id is the client's, parentId its server's.
struct ApiClientInfoData: ApiIdData
{
    WmUuid parentId;
    QString skin;
    QString systemInfo;
    QString cpuArchitecture;
    QString cpuModelName;
    qint64 phisicalMemory = 0; // bytes (the name is spelled so)
    QString openGLVersion;
    QString openGLVendor;
    QString openGLRenderer;
    QString fullVersion;
    QString systemRuntime;
};
WM_DECLARE_FIELDS_DERIVED(ApiClientInfoData, ApiIdData,
    (parentId)(skin)(systemInfo)(cpuArchitecture)(cpuModelName)(phisicalMemory)(openGLVersion)
    (openGLVendor)(openGLRenderer)(fullVersion)(systemRuntime))
using ApiClientInfoDataList = std::vector<ApiClientInfoData>;

// The input of connect and testConnection.
struct ApiLoginData: ApiData
{
    QString login;
    QByteArray digest;
    ApiClientInfoData clientInfo; // not sent when its id is null
};
WM_DECLARE_FIELDS_DERIVED(ApiLoginData, ApiData, (login)(digest)(clientInfo))

// One declared compatibility: `component` of `secondVersion` works with `firstVersion`.
struct WmCompatibilityItem: ApiData
{
    WmCompatibilityItem() = default;
    WmCompatibilityItem(const QString& firstVersion, const QString& component, const QString& secondVersion):
        firstVersion(firstVersion), component(component), secondVersion(secondVersion)
    {
    }

    QString firstVersion;
    QString component;
    QString secondVersion;
};
WM_DECLARE_FIELDS_DERIVED(WmCompatibilityItem, ApiData, (firstVersion)(component)(secondVersion))
using WmCompatibilityItemList = std::vector<WmCompatibilityItem>;

// What a connection reports about its server. Fields a connection does not fill keep
// these defaults.
struct WmConnectionInfo: ApiData
{
    QUrl url;
    WmSoftwareVersion version;
    WmCompatibilityItemList compatibilityItems;
    QString systemName;
    QString moduleId;          // the server's module id as text
    QString productNameShort;
    QString platformName;      // never filled by the library
    bool sslAllowed = false;
    qint32 protocolVersion = 0;
    bool dbReadOnly = false;
};
WM_DECLARE_FIELDS_DERIVED(WmConnectionInfo, ApiData,
    (url)(version)(compatibilityItems)(systemName)(moduleId)(productNameShort)(platformName)(sslAllowed)
    (protocolVersion)(dbReadOnly))

} // namespace ec2
