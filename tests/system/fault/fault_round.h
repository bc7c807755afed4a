// FaultRound: one round of a fault test. It starts a FaultCluster, runs writers on every
// server, injects faults for a while (kill -9 and restart, SIGSTOP and SIGCONT, a link or a
// whole server cut off, a link or a whole server stalled), heals everything, waits for the
// servers to converge and checks them (see fault_checker.h). Throughout, it watches the
// servers' system time against the one wall clock they all read (fault_clock_watch.h): no
// server's may stray from it, or from another's, by more than maxClockDriftMs. The seed decides the faults,
// their targets and lengths, and what the writers write; the timing of the processes does
// the rest.
//
// Ownership: it owns its cluster and writers, under the root it is given. Threading: the
// test thread runs it; the writers have threads of their own.
#pragma once

#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace test::fault {

struct FaultRoundOptions
{
    int seconds = 50;          // of faults
    int servers = 3;
    int writersPerServer = 3;
    quint32 seed = 1;
    int convergeSeconds = 60;  // the longest wait for identical servers after the heal
    int pauseMs = 50;          // between a writer's writes, on average
    int maxClockDriftMs = 50;  // of a server's system time from the wall clock and from another's
    // The kinds injected ("kill -9", "stop", "partition", "black hole"; empty: all), and the
    // longest cut (partition or black hole) in seconds, 0 for the usual 10 and 20.
    QStringList kinds;
    int longestCutSeconds = 0;
};

struct FaultRoundReport
{
    QMap<QString, int> faults; // by kind: "kill -9", "stop", "partition", "black hole"
    int sent = 0;
    int answered = 0;
    int checked = 0;
    int objects = 0;
    qint64 convergedAfterMs = -1; // after the heal; -1: never within the wait
    int clockReadings = 0;
    qint64 worstClockOffsetMs = 0; // of a server's system time from the wall clock
    qint64 worstClockSpreadMs = 0; // between two servers' system times
    QStringList problems;         // empty when the round passed
    QStringList events;           // what happened when, for a report

    // One line: the seed, the faults injected, the writes answered and checked, the result.
    QString summary(const FaultRoundOptions& options) const;
};

FaultRoundReport runFaultRound(const QString& root, const FaultRoundOptions& options);

} // namespace test::fault
