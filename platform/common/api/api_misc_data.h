// Records that only travel between peers and have no database part: module information,
// the system-name change, software-update distribution and e-mail. Value types; any
// thread.
#pragma once

#include "common/api/api_data.h"
#include "common/api/api_globals.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <set>

namespace ec2 {

// What a found module is; the library copies it whole and reads only its id and port.
struct WmModuleInformation: ApiIdData
{
    qint32 port = 0;
};
WM_DECLARE_FIELDS_DERIVED(WmModuleInformation, ApiIdData, (port))

struct WmModuleInformationWithAddresses: WmModuleInformation
{
    std::set<QString> remoteAddresses;
};
WM_DECLARE_FIELDS_DERIVED(WmModuleInformationWithAddresses, WmModuleInformation, (remoteAddresses))

// moduleInfo, and a list of them for moduleInfoList.
struct ApiModuleData: ApiData
{
    WmModuleInformationWithAddresses moduleInformation;
    bool isAlive = false;
};
WM_DECLARE_FIELDS_DERIVED(ApiModuleData, ApiData, (moduleInformation)(isAlive))
using ApiModuleDataList = std::vector<ApiModuleData>;

// changeSystemName: the new name with the two times that go with it.
struct ApiSystemNameData: ApiData
{
    QString systemName;
    qint64 systemIdentityTime = 0;
    qint64 transactionLogTime = 0;
};
WM_DECLARE_FIELDS_DERIVED(ApiSystemNameData, ApiData, (systemName)(systemIdentityTime)(transactionLogTime))

// uploadUpdate: one chunk of an update package.
struct ApiUpdateUploadData: ApiData
{
    QString updateId;
    QByteArray data;
    qint64 offset = 0;
};
WM_DECLARE_FIELDS_DERIVED(ApiUpdateUploadData, ApiData, (updateId)(data)(offset))

// uploadUpdateResponce (spelled so): the progress that peer id reports for an update.
struct ApiUpdateUploadResponceData: ApiIdData
{
    QString updateId;
    qint32 progress = 0;
};
WM_DECLARE_FIELDS_DERIVED(ApiUpdateUploadResponceData, ApiIdData, (updateId)(progress))

// installUpdate.
struct ApiUpdateInstallData: ApiData
{
    QString updateId;
};
WM_DECLARE_FIELDS_DERIVED(ApiUpdateInstallData, ApiData, (updateId))

// testEmailSettings: how to reach the mail server. Never stored by the library.
struct ApiEmailSettingsData: ApiData
{
    QString host;
    qint32 port = 0;
    QString user;
    QString password;
    QString from;
    Wm::EmailConnectionType connectionType = Wm::EmailConnectionType::unsecure;
};
WM_DECLARE_FIELDS_DERIVED(ApiEmailSettingsData, ApiData, (host)(port)(user)(password)(from)(connectionType))

// sendEmail.
struct ApiEmailData: ApiData
{
    std::vector<QString> to;
    QString subject;
    QString body;
    qint32 timeout = 0; // seconds
    ApiEmailSettingsData settings;
};
WM_DECLARE_FIELDS_DERIVED(ApiEmailData, ApiData, (to)(subject)(body)(timeout)(settings))

} // namespace ec2
