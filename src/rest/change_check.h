// checkChange: every check that a user's change made on this server meets before it runs,
// one function for a change that arrives as a REST update and for one that a client sends
// over its transaction connection (and for the client information a login reports), so
// that the two roads never drift apart. In this order, the first that fails decides:
//
// - a record no server could take: a system name that cannot travel between servers
//   (badRecord);
// - the user's rights on the command and on the records it names (change_rights.h):
//   refused, or unreadable when the stored users and servers cannot be read to decide;
// - a record that names no object (rest_input_check.h: badInput);
// - more items than one update of a user who is not an administrator may carry
//   (tooManyItems);
// - a new user without a digest, who could never log in (badRecord);
// - a record over the bounds it shows by itself (data_bounds.h: overBound).
//
// What the stored data decides beyond that (a name another user has, an id of another
// kind, what the user stores in all) is checked where the change is applied, in the same
// database transaction (WmDbManager). Each road answers the outcome in its own way: REST
// with its statuses, the client's connection with a warning line and nothing changed.
//
// The stored records come from a StoredRecords reader, asked only when a check needs them.
// Pure functions over their arguments; any thread that may use the reader.
#pragma once

#include "base/data_bounds.h"
#include "query/update_origin.h"
#include "rest/change_rights.h"
#include "rest/rest_input_check.h"
#include "transaction/transaction.h"

#include "common/api/api_records.h"
#include "common/http/wm_auth_session.h"

#include <QtCore/QString>

#include <algorithm>
#include <type_traits>

namespace ec2 {

struct ChangeCheck
{
    enum class Outcome
    {
        allowed,
        badRecord,    // no server could take the record
        refused,      // the user may not make this change
        unreadable,   // the stored records could not be read to decide
        badInput,     // the record names no object
        tooManyItems, // more items than the user's update may carry
        overBound,    // a record over its bounds
    };

    Outcome outcome = Outcome::allowed;
    QString reason; // one line without the record's content; empty for refused and unreadable
    int items = 0;  // tooManyItems: the items the change carries

    bool isAllowed() const { return outcome == Outcome::allowed; }
};

namespace detail {
// Empty when no server would refuse the record for itself.
QString systemNameReason(const ApiSystemNameData& record);
QString newUserWithoutDigestReason();
} // namespace detail

template<class T>
ChangeCheck checkChange(const WmAuthSession& session, const WmTransaction<T>& tran, StoredRecords* stored,
    int maxItemsPerUpdate)
{
    using Outcome = ChangeCheck::Outcome;
    if constexpr (std::is_same_v<T, ApiSystemNameData>)
    {
        if (const QString reason = detail::systemNameReason(tran.params); !reason.isEmpty())
            return {Outcome::badRecord, reason};
    }
    switch (checkChangeRights(session, tran, stored))
    {
        case ChangeVerdict::allowed:
            break;
        case ChangeVerdict::refused:
            return {Outcome::refused, QString()};
        case ChangeVerdict::unreadable:
            return {Outcome::unreadable, QString()};
    }
    if (const QString reason = badInputReason(tran.command, tran.params); !reason.isEmpty())
        return {Outcome::badInput, reason};
    if (const int items = updateItemCount(tran.params); !session.isAdmin && items > maxItemsPerUpdate)
        return {Outcome::tooManyItems, QString(), items};
    if constexpr (std::is_same_v<T, ApiUserData>)
    {
        // A stored user keeps its digest when it is saved without one; an LDAP user has none.
        if (tran.params.digest.isEmpty() && !tran.params.isLdap)
        {
            ApiUserDataList users;
            if (stored->readUsers(&users) != ErrorCode::ok)
                return {Outcome::unreadable, QString()};
            const bool known = std::any_of(users.begin(), users.end(),
                [&tran](const ApiUserData& user) { return user.id == tran.params.id; });
            if (!known)
                return {Outcome::badRecord, detail::newUserWithoutDigestReason()};
        }
    }
    if (const QString reason = dataBoundReason(tran.params, WmDataBounds::current()); !reason.isEmpty())
        return {Outcome::overBound, reason};
    return {};
}

} // namespace ec2
