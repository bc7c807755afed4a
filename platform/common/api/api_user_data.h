// The user record. The three credential fields are opaque here: the user resource of the
// host produces them and the database only stores them. Value type; any thread.
#pragma once

#include "common/api/api_resource_data.h"

#include <QtCore/QByteArray>

namespace ec2 {

struct ApiUserData: ApiResourceData
{
    bool isAdmin = false;
    qint64 permissions = 0;
    QString email;
    QByteArray digest;          // HTTP Digest HA1 for realm; empty on save keeps the stored one
    QByteArray hash;            // password hash; empty on save keeps the stored one
    QByteArray cryptSha512Hash;
    QString realm;
    bool isLdap = false;
    bool isEnabled = true;
};
WM_DECLARE_FIELDS_DERIVED(ApiUserData, ApiResourceData,
    (isAdmin)(permissions)(email)(digest)(hash)(cryptSha512Hash)(realm)(isLdap)(isEnabled))
using ApiUserDataList = std::vector<ApiUserData>;

} // namespace ec2
