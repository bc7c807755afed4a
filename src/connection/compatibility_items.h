// localCompatibilityItems: the fixed table of version compatibilities between components
// that this build declares, for the host (the library itself does not read it). The
// server program declares the same table. Pure; any thread.
#pragma once

#include "common/api/api_connection_data.h"

namespace ec2 {

// A new list of the 67 items, always in the same order.
WmCompatibilityItemList localCompatibilityItems();

} // namespace ec2
