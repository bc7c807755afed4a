// The connection a host holds after connecting, the factory that makes it, and the
// notifications (its signals and those of its managers) in which changes made elsewhere
// reach the host. Interfaces only; the library implements them.
#pragma once

#include "common/api/abstract_ec_connection.h"
#include "common/api/abstract_managers.h"
#include "common/api/ec2_error_code.h"
#include "common/api/ec2_handler.h"
