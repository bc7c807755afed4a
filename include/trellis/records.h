// Every record type the library reads and writes (servers, cameras, resource types,
// users, layouts, rules, ...), declared with their fields.
#pragma once

#include "common/api/api_records.h"
