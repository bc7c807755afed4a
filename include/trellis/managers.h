// The per-kind manager interfaces of a connection (resources, servers, cameras, users,
// rules, layouts, video walls, stored files, updates, misc, discovery, time): the
// operations that read and change records, and the signals that report applied changes.
#pragma once

#include "common/api/abstract_managers.h"
