/*
 * Words the refusals for badInputReason(), never empty, since empty means accepted.
 */
#include "rest_input_check.h"

namespace ec2 {
namespace detail {

QString nullIdReason(const char* field)
{
    // Must read on after "item 0: " and "a record where ".
    return QStringLiteral("\"%1\" is the null id; it must name the object changed").arg(QLatin1String(field));
}

QString emptyTagReason()
{
    return QStringLiteral("a bookmark tag's \"name\" is empty");
}

} // namespace detail
} // namespace ec2
