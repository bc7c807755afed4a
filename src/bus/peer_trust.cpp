/*
 * Sorts the commands of a client's connection into rules, and checks sequences and times against
 * the current synchronized time. clientCommandRule() settles the fixed cases first, then takes a
 * command as a change only if the REST handler table has an update row for it or for its list
 * command. The time checks share one upper limit, latestSaneTime(), and differ in whether zero
 * passes.
 */
#include "peer_trust.h"

#include "rest/rest_handler_registration.h"

#include <algorithm>
#include <iterator>
#include <limits>

namespace ec2 {
namespace {

bool hasRestUpdateRow(ApiCommand::Value command)
{
    // A row of another kind for the same command does not count.
    return std::any_of(std::begin(kRestHandlerRows), std::end(kRestHandlerRows),
        [command](const RestHandlerRow& row) { return row.command == command && row.kind == RestHandlerKind::update; });
}

// The single commands whose REST road is their list command, which the server splits.
ApiCommand::Value restListCommand(ApiCommand::Value command)
{
    switch (command)
    {
        case ApiCommand::setResourceParam: return ApiCommand::setResourceParams;
        case ApiCommand::removeResourceParam: return ApiCommand::removeResourceParams;
        case ApiCommand::saveLayout: return ApiCommand::saveLayouts;
        case ApiCommand::saveCameraUserAttributes: return ApiCommand::saveCameraUserAttributesList;
        case ApiCommand::saveServerUserAttributes: return ApiCommand::saveServerUserAttributesList;
        default: return ApiCommand::NotDefined;
    }
}

} // namespace

ClientCommandRule clientCommandRule(ApiCommand::Value command)
{
    // Decided before the handler table is read, so an update row for one of these commands would
    // not make it a change.
    switch (command)
    {
        case ApiCommand::tranSyncRequest:
            return ClientCommandRule::endsConnection;
        case ApiCommand::peerAliveInfo:
            return ClientCommandRule::ownAlive;
        case ApiCommand::runtimeInfoChanged:
            return ClientCommandRule::ownRuntime;
        // A server's report of itself, an update's answer, a database image: REST takes them
        // from administrators and servers only; a client's connection is no place for them.
        case ApiCommand::moduleInfo:
        case ApiCommand::moduleInfoList:
        case ApiCommand::uploadUpdateResponce:
        case ApiCommand::restoreDatabase:
            return ClientCommandRule::dropped;
        default:
            break;
    }
    // saveLayout, for example, is a change if saveLayouts has an update row, even without a row of
    // its own.
    const ApiCommand::Value listCommand = restListCommand(command);
    if (hasRestUpdateRow(command) || (listCommand != ApiCommand::NotDefined && hasRestUpdateRow(listCommand)))
        return ClientCommandRule::change;
    return ClientCommandRule::dropped;
}

namespace {

qint64 latestSaneTime(qint64 syncNowMs)
{
    // Compares before adding, because the sum could overflow a signed integer; that close to the
    // maximum, the maximum itself is the limit.
    return syncNowMs > std::numeric_limits<qint64>::max() - kMaxStampLeadMs
        ? std::numeric_limits<qint64>::max() : syncNowMs + kMaxStampLeadMs;
}

} // namespace

bool isSaneStamp(const WmAbstractTransaction::PersistentInfo& info, qint64 syncNowMs)
{
    if (!isSaneSequence(info.sequence) || info.timestamp <= 0)
        return false;
    // Only the future is bounded: a time exactly kMaxStampLeadMs ahead passes, one millisecond
    // more does not, and old times pass.
    return info.timestamp <= latestSaneTime(syncNowMs);
}

bool isSaneIdentityTime(qint64 identityTime, qint64 syncNowMs)
{
    // Zero passes here, unlike in the other two checks.
    return identityTime >= 0 && identityTime <= latestSaneTime(syncNowMs);
}

bool isSaneLockTimestamp(qint64 timestamp, qint64 syncNowMs)
{
    return timestamp > 0 && timestamp <= latestSaneTime(syncNowMs);
}

} // namespace ec2
