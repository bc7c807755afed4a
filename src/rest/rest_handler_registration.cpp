/*
 * Forms paths such as ec2/getUsers, with no leading slash.
 */
#include "rest_handler_registration.h"

namespace ec2 {

QString restPath(ApiCommand::Value command)
{
    return QStringLiteral("ec2/%1").arg(ApiCommand::toString(command));
}

} // namespace ec2
