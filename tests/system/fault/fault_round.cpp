/*
 * Runs one seeded round from the start of the servers to the verdict, on a single test thread. The
 * round waits for identical servers, lets the writers post while faults are injected one after
 * another, then heals, stops the writers, waits for identical servers again and checks the
 * recorded writes and clock figures. Failures are collected by problem() and the round goes on
 * where it can, so one report may name several. The writers and the clock watch ask the cluster
 * for a server's address through callbacks, which is how they follow a restart to a new port.
 */
#include "fault_round.h"

#include "fault_clock_watch.h"
#include "fault_cluster.h"
#include "fault_writer.h"

#include "common/http/wm_http_client.h"

#include <QtCore/QElapsedTimer>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <thread>

namespace test::fault {
namespace {

const QString kKill = QStringLiteral("kill -9");
const QString kStop = QStringLiteral("stop");
const QString kPartition = QStringLiteral("partition");
const QString kBlackHole = QStringLiteral("black hole");

class Round
{
public:
    // The watch keeps a callback into the cluster and a pointer to the clock, so both members must
    // be declared before it. The clock runs from here, and the times of events, writes and the end
    // of the faults are all read from it.
    Round(const QString& root, const FaultRoundOptions& options):
        m_options(options),
        m_cluster(root, options.servers),
        m_random(options.seed),
        m_clockWatch(options.servers, [this](int s) { return m_cluster.url(s); }, kClusterPassword, &m_clock)
    {
        m_clock.start();
    }

    FaultRoundReport run()
    {
        if (!m_cluster.start())
        {
            problem(QStringLiteral("the servers did not start"));
            return m_report;
        }
        event(QStringLiteral("servers started"));
        m_clockWatch.start();
        // Writers must not start on servers that differ already, or a difference found at the end
        // could not be laid to the faults.
        if (const QStringList differences = waitUntilIdentical(30000); !differences.isEmpty())
        {
            problem(QStringLiteral("the servers were not identical before the faults:"), differences);
            return m_report;
        }
        // Every pair is joined through its proxy, or the faults would miss it. Identical
        // servers may have heard of each other through a third, so a link may still wait
        // for its first connection on a loaded machine.
        for (const QString& idle: idleLinks(10000))
            problem(QStringLiteral("link %1 carried no connection").arg(idle));
        startWriters();
        injectFaults();
        healAll();
        stopWriters();
        // Taken after the writers have been joined, so the wait and the reported time count from
        // the moment no more changes come in, not from the healing itself.
        const qint64 healed = m_clock.elapsed();
        const QStringList differences = waitUntilIdentical(m_options.convergeSeconds * 1000);
        if (differences.isEmpty())
        {
            m_report.convergedAfterMs = m_clock.elapsed() - healed;
            event(QStringLiteral("identical"));
        }
        else
        {
            problem(QStringLiteral("the servers were not identical %1 s after the heal:")
                .arg(m_options.convergeSeconds), differences);
        }
        // Identical servers give the same answer, so reading the first is enough. When they still
        // differ, each is read, which shows the servers that lack a write.
        checkWrites(/*everyServer*/ !differences.isEmpty());
        // Has to come before the servers are stopped, since it ends the watch that reads their
        // time.
        checkClocks();
        const QStringList unclean = m_cluster.stop();
        if (!unclean.isEmpty())
            problem(QStringLiteral("did not stop cleanly: %1").arg(unclean.join(QStringLiteral(", "))));
        return m_report;
    }

private:
    void event(const QString& text)
    {
        // At 12345 ms the line starts with "12.3 s: ". The text goes in last, so place markers
        // inside it are left alone.
        m_report.events << QStringLiteral("%1 s: %2").arg(m_clock.elapsed() / 1000.0, 0, 'f', 1).arg(text);
    }

    void problem(const QString& text, const QStringList& details = {})
    {
        // The text enters both lists, the details only the problems, indented beneath it.
        event(text);
        m_report.problems << text;
        for (const QString& detail: details)
            m_report.problems << QStringLiteral("  ") + detail;
    }

    // Both ends are included and `low` must not exceed `high`. Each call advances the one
    // generator, so adding, removing or reordering calls changes the rest of the round for a given
    // seed.
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_random); }

    // Sleeps for `ms`, cut short at the end of the faults but never below `minimumMs`.
    void hold(int ms, int minimumMs)
    {
        // With 1200 ms left, hold(5000, 2000) sleeps 2000 ms; with 3500 ms left it sleeps 3500.
        // Past the end `left` is negative and the minimum alone counts.
        const qint64 left = m_end - m_clock.elapsed();
        const qint64 length = std::max<qint64>(minimumMs, std::min<qint64>(ms, left));
        std::this_thread::sleep_for(std::chrono::milliseconds(length));
    }

    // The links that carried no connection within the time, as "a-b".
    QStringList idleLinks(int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        QStringList idle;
        do
        {
            // Started afresh on each pass, so the result is the state of the last look and a link
            // that connected late is not named.
            idle.clear();
            for (int i = 0; i < m_cluster.size(); ++i)
            {
                for (int j = i + 1; j < m_cluster.size(); ++j)
                {
                    if (m_cluster.link(i, j).connectionCount() == 0)
                        idle << FaultCluster::name(i) + QLatin1Char('-') + FaultCluster::name(j);
                }
            }
            if (idle.isEmpty())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (timer.elapsed() < timeoutMs);
        return idle;
    }

    void startWriters()
    {
        const FaultObject sharedCamera = FaultObject::camera();
        // These five objects go to every writer, so writers on different servers compete for the
        // same values. The parameter belongs to the first shared camera, which makes changes to a
        // resource and to its parameter overlap as well.
        const std::vector<FaultObject> shared{sharedCamera, FaultObject::camera(), FaultObject::layout(),
            FaultObject::layout(), FaultObject::parameter(sharedCamera.id, QStringLiteral("fault-shared"))};
        for (int s = 0; s < m_cluster.size(); ++s)
        {
            for (int w = 0; w < m_options.writersPerServer; ++w)
            {
                const FaultObject camera = FaultObject::camera();
                // Three objects of the writer's own come before the shared five, so it chooses
                // among eight. With 3 servers and 3 writers each, the round offers 9 * 3 + 5 = 32
                // objects.
                std::vector<FaultObject> objects{camera, FaultObject::layout(),
                    FaultObject::parameter(camera.id, QStringLiteral("fault-note"))};
                objects.insert(objects.end(), shared.begin(), shared.end());
                FaultWriter::Options writer;
                // Names such as "a0" and "b2" differ between writers, and the values written start
                // with them, so a value tells which writer sent it.
                writer.name = FaultCluster::name(s) + QString::number(w);
                // Asked anew for each write rather than stored, because a restart changes the
                // port.
                writer.server = [this, s]() { return m_cluster.url(s); };
                writer.password = kClusterPassword;
                writer.objects = objects;
                // The number of writers made so far sets them apart: seed 1 gives 1000, 1001 and
                // so on, seed 2 starts at 2000. Below 1000 writers, neighbouring seeds share none.
                writer.seed = m_options.seed * 1000 + quint32(m_writers.size());
                writer.pauseMs = m_options.pauseMs;
                writer.clock = &m_clock;
                m_writers.push_back(std::make_unique<FaultWriter>(writer));
                m_writers.back()->start();
            }
        }
        event(QStringLiteral("%1 writers started").arg(m_writers.size()));
    }

    void stopWriters()
    {
        for (const auto& writer: m_writers)
            writer->stop();
        event(QStringLiteral("writers stopped"));
    }

    // Every kind once, in an order of the seed, then kinds at random until the time is up.
    void injectFaults()
    {
        // Set before the first fault, since hold() measures against it.
        m_end = m_clock.elapsed() + qint64(m_options.seconds) * 1000;
        std::vector<QString> kinds;
        for (const QString& kind: {kKill, kStop, kPartition, kBlackHole})
        {
            // Names in the options that match no kind are passed over; only when none is left does
            // the round report a problem.
            if (m_options.kinds.isEmpty() || m_options.kinds.contains(kind))
                kinds.push_back(kind);
        }
        if (kinds.empty())
        {
            problem(QStringLiteral("no kind of fault to inject: %1").arg(m_options.kinds.join(QStringLiteral(", "))));
            return;
        }
        std::shuffle(kinds.begin(), kinds.end(), m_random);
        // The first pass runs to its end even when the time is already up, so a short round still
        // injects each chosen kind. Its holds then shrink to their minimums.
        for (size_t n = 0; n < kinds.size() || m_clock.elapsed() < m_end; ++n)
        {
            // In the first pass a cut comes without a kill, and the short-circuit draws no number
            // for it. Later about one cut in three has a server killed in its middle.
            const bool first = n < kinds.size();
            const QString kind = first ? kinds[n] : kinds[size_t(pick(0, int(kinds.size()) - 1))];
            if (kind == kKill)
                killAndRestart(pick(0, m_cluster.size() - 1));
            else if (kind == kStop)
                stopAndContinue();
            else
                cut(kind, /*withKill*/ !first && pick(0, 2) == 0);
            hold(pick(1000, 3000), first ? 1000 : 0);
        }
    }

    void killAndRestart(int server)
    {
        // A kill inside a cut is counted here too, so the counts can add up to more than the turns
        // of the loop in injectFaults().
        ++m_report.faults[kKill];
        event(QStringLiteral("kill -9 %1").arg(FaultCluster::name(server)));
        m_cluster.kill(server);
        // The server stays down for at least half a second even at the end of the round, so its
        // peers have time to meet its absence.
        hold(pick(500, 3000), 500);
        restart(server);
    }

    void restart(int server)
    {
        if (m_cluster.restart(server))
            event(QStringLiteral("%1 restarted at %2").arg(FaultCluster::name(server), m_cluster.url(server).toString()));
        else
            problem(QStringLiteral("%1 did not restart").arg(FaultCluster::name(server)));
    }

    void stopAndContinue()
    {
        const int server = pick(0, m_cluster.size() - 1);
        ++m_report.faults[kStop];
        event(QStringLiteral("SIGSTOP %1").arg(FaultCluster::name(server)));
        m_cluster.pause(server);
        // Lasts 2 to 6 s, and 2 s at least when the time runs out. The process lives on meanwhile,
        // so its port and connections stay in place while it answers nothing.
        hold(pick(2000, 6000), 2000);
        m_cluster.resume(server);
        event(QStringLiteral("SIGCONT %1").arg(FaultCluster::name(server)));
    }

    // A partition or a black hole of one link or of every link of one server, with a
    // server killed and restarted meanwhile when asked.
    void cut(const QString& kind, bool withKill)
    {
        std::vector<TcpProxy*> links;
        QString what;
        const int server = pick(0, m_cluster.size() - 1);
        if (pick(0, 1) == 0)
        {
            links = m_cluster.linksOf(server);
            what = QStringLiteral("every link of %1").arg(FaultCluster::name(server));
        }
        else
        {
            // The step runs from 1 to size - 1, so the other server is never the same one. Of
            // three servers, from server 2 a step of 1 gives 0 and a step of 2 gives 1. This needs
            // two servers or more.
            const int other = (server + pick(1, m_cluster.size() - 1)) % m_cluster.size();
            links = {&m_cluster.link(server, other)};
            what = QStringLiteral("link %1-%2").arg(FaultCluster::name(std::min(server, other)),
                FaultCluster::name(std::max(server, other)));
        }
        ++m_report.faults[kind];
        event(QStringLiteral("%1 of %2").arg(kind, what));
        for (TcpProxy* link: links)
        {
            if (kind == kPartition)
                link->partition();
            else
                link->blackhole();
        }
        // By default a partition lasts 3 to 10 s and a black hole 3 to 20 s, before hold() trims
        // it. A longest cut of 5 s gives 3 to 5 s; one of 2 s lowers the lower bound too, so
        // pick() gets a valid range and returns 2000.
        const int longest = m_options.longestCutSeconds > 0 ? m_options.longestCutSeconds * 1000
            : kind == kPartition ? 10000 : 20000;
        const int length = pick(std::min(3000, longest), longest);
        if (withKill)
        {
            // The kill falls in the middle of the cut, so the server comes back while the links
            // are still cut. It is drawn from all servers and need not be one the cut touches. The
            // time it is down adds to the length of the cut.
            hold(length / 2, 1000);
            killAndRestart(pick(0, m_cluster.size() - 1));
        }
        hold(withKill ? length / 2 : length, 2000);
        for (TcpProxy* link: links)
            link->heal();
        event(QStringLiteral("%1 healed").arg(what));
    }

    void healAll()
    {
        m_cluster.healLinks();
        for (int s = 0; s < m_cluster.size(); ++s)
        {
            // Does nothing for a server that is not paused.
            m_cluster.resume(s);
            if (m_cluster.isRunning(s))
                continue;
            problem(QStringLiteral("%1 ended by itself; its log ends with:\n%2").arg(FaultCluster::name(s),
                QString::fromLocal8Bit(m_cluster.server(s).log().right(2000))));
            // Brought back after the problem is noted, so the wait and the checks that follow have
            // it to ask.
            restart(s);
        }
        event(QStringLiteral("everything healed"));
    }

    // Empty once every server holds what the first holds; else what differed last.
    QStringList waitUntilIdentical(int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        QStringList differences;
        do
        {
            // Each pass reads the first server again, since its own state may still be moving.
            // Comparing the others with it is enough: if b and c both equal a, they equal each
            // other. The pass ends at the first server that differs, so the differences returned
            // concern one server only.
            differences.clear();
            ServerState first;
            if (!m_cluster.state(0, &first))
                differences << QStringLiteral("%1 did not answer").arg(FaultCluster::name(0));
            for (int s = 1; s < m_cluster.size() && differences.isEmpty(); ++s)
            {
                ServerState other;
                if (!m_cluster.state(s, &other))
                    differences << QStringLiteral("%1 did not answer").arg(FaultCluster::name(s));
                else
                    differences << stateDifferences(FaultCluster::name(0), first, FaultCluster::name(s), other);
            }
            if (differences.isEmpty())
                return differences;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        } while (timer.elapsed() < timeoutMs);
        return differences;
    }

    void checkWrites(bool everyServer)
    {
        std::vector<WriteRecord> writes;
        // The records are read without a lock, which is right only because stopWriters() has
        // joined the threads that append to them.
        for (const auto& writer: m_writers)
            writes.insert(writes.end(), writer->records().begin(), writer->records().end());
        m_report.sent = int(writes.size());
        // A write that failed or was refused keeps -1 here: it counts as sent but not as answered.
        m_report.answered = int(std::count_if(writes.begin(), writes.end(),
            [](const WriteRecord& write) { return write.answeredMs >= 0; }));
        for (int s = 0; s < (everyServer ? m_cluster.size() : 1); ++s)
        {
            WmHttpClient http;
            http.setUserName(QStringLiteral("admin"));
            http.setUserPassword(kClusterPassword);
            QMap<QString, QString> values;
            const QString name = FaultCluster::name(s);
            if (!readObjectValues(http, m_cluster.url(s), &values))
            {
                problem(QStringLiteral("%1 did not answer the reads of the objects").arg(name));
                // The remaining servers are still read, so one silent server does not hide what
                // another has lost.
                continue;
            }
            const QStringList lost = lostWrites(writes, values, &m_report.checked);
            if (!lost.isEmpty())
                problem(QStringLiteral("answered writes lost on %1:").arg(name), lost);
        }
        // Counts the distinct objects that were written, which can be fewer than those the writers
        // had to choose from.
        QStringList objects;
        for (const WriteRecord& write: writes)
            objects << write.object;
        objects.removeDuplicates();
        m_report.objects = objects.size();
    }

    void checkClocks()
    {
        // Stopped first, so the figures no longer change while they are read.
        m_clockWatch.stop();
        const FaultClockWatch::Figures& clocks = m_clockWatch.figures();
        m_report.clockReadings = clocks.readings;
        m_report.worstClockOffsetMs = clocks.worstOffsetMs;
        m_report.worstClockSpreadMs = clocks.worstSpreadMs;
        // Without a reading the worst figures would stay small and pass the limits below, so their
        // absence is a problem in itself.
        if (clocks.readings == 0)
            problem(QStringLiteral("no reading of the servers' system time came in time"));
        // The limit itself still passes: with 50 ms allowed, 50 is accepted and 51 is reported.
        if (clocks.worstOffsetMs > m_options.maxClockDriftMs)
        {
            problem(QStringLiteral("the system's time of %1 was %2 ms from the wall clock at %3 s")
                .arg(clocks.worstOffsetServer).arg(clocks.worstOffsetMs).arg(clocks.worstOffsetAtMs / 1000.0, 0, 'f', 1));
        }
        if (clocks.worstSpreadMs > m_options.maxClockDriftMs)
        {
            problem(QStringLiteral("the servers' system times were %1 ms apart at %2 s").arg(clocks.worstSpreadMs)
                .arg(clocks.worstSpreadAtMs / 1000.0, 0, 'f', 1));
        }
    }

    const FaultRoundOptions m_options;
    FaultCluster m_cluster;
    std::mt19937 m_random;
    QElapsedTimer m_clock;
    // After the cluster and the clock it reads; stopped before either goes.
    FaultClockWatch m_clockWatch;
    // In milliseconds on m_clock; meaningful only once injectFaults() has set it.
    qint64 m_end = 0;
    // Declared after the cluster and the clock, so it is destroyed before them and each writer's
    // destructor joins its thread while both still exist.
    std::vector<std::unique_ptr<FaultWriter>> m_writers;
    FaultRoundReport m_report;
};

} // namespace

QString FaultRoundReport::summary(const FaultRoundOptions& options) const
{
    QStringList injected;
    for (auto it = faults.begin(); it != faults.end(); ++it)
        injected << QStringLiteral("%1 %2").arg(it.key()).arg(it.value());
    // The report keeps -1 until the servers were found identical, so a round that ended early
    // reads "never identical" as well.
    const QString convergence = convergedAfterMs < 0 ? QStringLiteral("never identical")
        : QStringLiteral("identical %1 s after the heal").arg(convergedAfterMs / 1000.0, 0, 'f', 1);
    const QString result = problems.isEmpty() ? QStringLiteral("passed") : QStringLiteral("FAILED");
    // Each arg() fills the lowest marker left, so the calls below must keep the order of the
    // numbers.
    return QStringLiteral("fault round: seed %1, %2 servers x %3 writers, %4 s of faults (%5); writes: %6 sent, "
        "%7 answered, %8 checked on %9 objects; %10; clocks: %11 readings, %12 ms from the wall clock at most, "
        "%13 ms apart at most; %14")
        .arg(options.seed).arg(options.servers).arg(options.writersPerServer).arg(options.seconds)
        .arg(injected.join(QStringLiteral(", "))).arg(sent).arg(answered).arg(checked).arg(objects)
        .arg(convergence).arg(clockReadings).arg(worstClockOffsetMs).arg(worstClockSpreadMs).arg(result);
}

FaultRoundReport runFaultRound(const QString& root, const FaultRoundOptions& options)
{
    // The report is returned by value; the temporary round then goes, and its cluster stops the
    // servers still running, as after an early return.
    return Round(root, options).run();
}

} // namespace test::fault
