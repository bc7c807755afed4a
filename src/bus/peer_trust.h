// The rules by which a server believes what arrives on a transaction connection, as far as
// they depend on the command and on the values alone (the message bus applies them, with
// what it knows of the connection, in its reception gate):
//
// - clientCommandRule: what a server does with each command when a client sends it. A
//   client speaks for itself only: its own alive and runtime information, and the changes
//   that its user could make through REST (the command, or the list command it belongs
//   to, has an update row in the REST table). Everything else is the servers' protocol
//   (sync, markers, locks, time, the whole system's data) and is dropped; a sync request
//   ends the connection, since its answer would be the whole log.
// - isSaneStamp / isSaneSequence: what a server checks of a logged transaction's stamp
//   before the stamp reaches its log clock or its sequence a marker: a positive sequence,
//   and a time that is neither before the epoch nor further ahead of this server's
//   synchronised time than kMaxStampLeadMs.
// - isSaneIdentityTime: the same bound for a server's restore time, which may put this
//   server into restart-pending and becomes its own.
// - isSaneLockTimestamp: the same bound for the Lamport timestamp of a lock request or
//   answer, which raises every server's lock clock: a clock counted up one claim at a
//   time stays far below the synchronised time, and one raised to the bound still counts
//   up for ages before its ceiling, where claims would stop getting timestamps of their
//   own.
//
// Pure functions; any thread.
#pragma once

#include "transaction/transaction.h"

namespace ec2 {

enum class ClientCommandRule
{
    dropped,        // a server's command: dropped with a warning
    endsConnection, // a sync request: the connection goes
    ownAlive,       // peerAliveInfo, about the client itself only
    ownRuntime,     // runtimeInfoChanged, about the client itself only
    change,         // run as its user's REST change, stamped here
};

ClientCommandRule clientCommandRule(ApiCommand::Value command);

// Servers of one system agree on a time within seconds once they meet, and before that a
// stamp runs at most as far ahead as the fastest clock, which a day covers with room to
// spare (clocks hours apart, stamps run ahead under load). A stamp further ahead comes
// from a broken clock or a forged transaction; taken, it would drag every later stamp of
// this server, and so of the system, with it.
constexpr qint64 kMaxStampLeadMs = 24LL * 60 * 60 * 1000;

bool isSaneStamp(const WmAbstractTransaction::PersistentInfo& info, qint64 syncNowMs);
inline bool isSaneSequence(qint32 sequence) { return sequence > 0; }
bool isSaneIdentityTime(qint64 identityTime, qint64 syncNowMs);
bool isSaneLockTimestamp(qint64 timestamp, qint64 syncNowMs);

} // namespace ec2
