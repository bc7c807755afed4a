/*
 * Logs what the initial data of a client had to leave out. Both functions only write a warning, so
 * sendRest() carries on with the remaining records and lists after calling them.
 */
#include "initial_data_parts.h"

#include "common/log/wm_log.h"

namespace ec2 {
namespace initial_data {

// For a list command bytes already includes kRecordRoom; for single saves it is the bare encoded
// size.
void warnLeftOut(ApiCommand::Value command, qint64 bytes, qint64 budget)
{
    WM_LOG(WmLog::TransactionChannel, WmLog::Warning, QStringLiteral(
        "Initial data: a record of %1 bytes left out of %2 for a client: it is larger than the %3 bytes one "
        "transaction to a client may take").arg(bytes).arg(ApiCommand::toString(command)).arg(budget));
}

void warnTypesLeftOut(qint64 count, qint64 budget)
{
    WM_LOG(WmLog::TransactionChannel, WmLog::Warning, QStringLiteral(
        "Initial data: %1 resource types left out for a client: they do not fit into the %2 bytes one "
        "transaction to a client may take").arg(count).arg(budget));
}

} // namespace initial_data
} // namespace ec2
