// Records of discovery: extra addresses under which a server is reached (or that are to
// be ignored), and the request to look for a module at a URL. Value types; any thread.
#pragma once

#include "common/api/api_data.h"

#include <QtCore/QMetaType>
#include <QtCore/QString>

namespace ec2 {

// One address of a server (id); keyed by (id, url).
struct ApiDiscoveryData: ApiIdData
{
    QString url;
    bool ignore = false;
};
WM_DECLARE_FIELDS_DERIVED(ApiDiscoveryData, ApiIdData, (url)(ignore))
using ApiDiscoveryDataList = std::vector<ApiDiscoveryData>;

// Only travels: the peers that receive it hand the URL to their module finder.
struct ApiDiscoverPeerData: ApiData
{
    QString url;
};
WM_DECLARE_FIELDS_DERIVED(ApiDiscoverPeerData, ApiData, (url))

} // namespace ec2

// Signal arguments that receivers may take through queued connections.
Q_DECLARE_METATYPE(ec2::ApiDiscoveryData)
