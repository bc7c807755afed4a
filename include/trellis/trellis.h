// Everything a host program uses: the entry point, the connection, its managers and
// notifications, the records and the resource objects.
#pragma once

#include "connection.h"
#include "connection_factory.h"
#include "managers.h"
#include "records.h"
#include "resources.h"
