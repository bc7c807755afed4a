/*
 * Supplies the texts checkChange reports for bad records; an empty reason means the system name
 * passed, otherwise isUsableSystemName's explanation goes through unchanged.
 */
#include "change_check.h"

#include "common/identity/wm_system_name.h"

namespace ec2 {
namespace detail {

QString systemNameReason(const ApiSystemNameData& record)
{
    QString reason;
    return isUsableSystemName(record.systemName, &reason) ? QString() : reason;
}

QString newUserWithoutDigestReason()
{
    return QStringLiteral("a new user needs its \"digest\" (MD5 of name:realm:password), or it could never log in");
}

} // namespace detail
} // namespace ec2
