// Every API record of the system: what a transaction carries, what the database stores
// and what a query answers. Each record declares its fields once (common/encoding/wm_fields.h);
// the codecs derive UBJSON, JSON, CSV, XML and SQL forms from that declaration.
#pragma once

#include "common/api/api_business_rule_data.h"
#include "common/api/api_camera_data.h"
#include "common/api/api_connection_data.h"
#include "common/api/api_data.h"
#include "common/api/api_discovery_data.h"
#include "common/api/api_full_info_data.h"
#include "common/api/api_globals.h"
#include "common/api/api_layout_data.h"
#include "common/api/api_media_server_data.h"
#include "common/api/api_misc_data.h"
#include "common/api/api_peer_data.h"
#include "common/api/api_resource_data.h"
#include "common/api/api_statistics_data.h"
#include "common/api/api_stored_file_data.h"
#include "common/api/api_user_data.h"
#include "common/api/api_videowall_data.h"
