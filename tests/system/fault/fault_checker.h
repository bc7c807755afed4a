// The checks that end a fault round: whether servers hold identical tables and transaction
// logs, and whether every write answered 200 survived. Pure functions; any thread.
//
// A write answered 200 survived when its object ends with its value, or with the value of
// a write not known to have ended before it was sent: a write answered earlier than this
// one was sent, by more than the servers' clocks may differ (kClockAgreementMs), must never
// win over it. A write without an answer may have taken effect at any time after it was
// sent.
#pragma once

#include "fault_writer.h"

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QStringList>

#include <vector>

namespace test::fault {

// How far apart two servers' synchronised clocks may be: the time exchange leaves alone a
// difference under 100 ms between sources of one rank. Two writes to one object made on
// two servers less than this apart are stamped in either order.
constexpr qint64 kClockAgreementMs = 100;

// What a server holds, for comparison: its full information (every table) and its
// transaction log, each JSON with every list of records in a stable order.
struct ServerState
{
    QByteArray tables;
    QByteArray log;
};

// The JSON with the top-level array, or each top-level member that is an array, sorted by
// its items' compact text; invalid JSON comes back as it was.
QByteArray normalisedJson(const QByteArray& json);

// What differs between two servers' states, at most `limit` lines a part ("tables.cameras
// only on a: {...}"); empty when they are equal.
QStringList stateDifferences(const QString& leftName, const ServerState& left, const QString& rightName,
    const ServerState& right, int limit = 5);

// One line per object whose final value lost an answered write; *checked counts the
// answered writes looked at.
QStringList lostWrites(const std::vector<WriteRecord>& writes, const QMap<QString, QString>& finalValues,
    int* checked);

} // namespace test::fault
