// Per-command dispatch of the record kinds whose command alone tells what to do with the
// record (add or remove a history item, a tag, a discovery entry): one table from command
// code to the member that applies one record. Header only; stateless. The caller holds
// the database lock and its database transaction is open.
#pragma once

#include "database/db_query.h"
#include "transaction/transaction.h"

#include "common/api/ec2_error_code.h"

#include <cstddef>
#include <type_traits>

namespace ec2 {

template<class Owner, class Record>
struct WmCommandAction
{
    ApiCommand::Value command;
    ErrorCode (Owner::*apply)(const Record&);
};

// Applies the transaction's record, or each record of its list in order (the first failure
// ends the list), with the action of the transaction's command; `otherwise` when the table
// has no entry for the command.
template<class Owner, class Params, class Record, size_t N>
ErrorCode applyByCommand(Owner& owner, const WmTransaction<Params>& tran,
    const WmCommandAction<Owner, Record> (&table)[N], ErrorCode otherwise)
{
    for (const WmCommandAction<Owner, Record>& action: table)
    {
        if (action.command != tran.command)
            continue;
        if constexpr (std::is_same_v<Params, Record>)
            return (owner.*action.apply)(tran.params);
        else
            return db::applyEach(tran.params, [&](const Record& record) { return (owner.*action.apply)(record); });
    }
    return otherwise;
}

} // namespace ec2
