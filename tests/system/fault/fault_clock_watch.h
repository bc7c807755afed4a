// FaultClockWatch: a thread that reads, over and over while a fault round runs, the system's
// time of every server (getCurrentTime) against the test's clock, which is the one wall
// clock all servers read as well. A reading is placed in the middle of its request and is
// known within half the request's time; readings slower than kMaxUsedRequestMs are not
// used (they say little). It keeps, per server, the reading furthest from the wall clock,
// and the widest gap between two servers read in one pass, each beyond the readings'
// uncertainty.
//
// Ownership: it owns its thread and HTTP clients. Threading: the test thread starts, stops
// and reads it; the figures are its own until stop() returns.
#pragma once

#include <QtCore/QElapsedTimer>
#include <QtCore/QStringList>
#include <QtCore/QUrl>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace test::fault {

class FaultClockWatch
{
public:
    static constexpr qint64 kMaxUsedRequestMs = 50;

    struct Figures
    {
        int readings = 0;             // used
        qint64 worstOffsetMs = 0;     // from the wall clock, beyond the reading's uncertainty
        QString worstOffsetServer;
        qint64 worstOffsetAtMs = 0;   // of the round's clock
        qint64 worstSpreadMs = 0;     // between two servers, beyond both uncertainties
        qint64 worstSpreadAtMs = 0;
    };

    // `server(i)`: the server's address now (empty while it serves nowhere); any thread.
    FaultClockWatch(int servers, std::function<QUrl(int)> server, QString password, const QElapsedTimer* clock);
    ~FaultClockWatch();

    void start();
    void stop();
    const Figures& figures() const { return m_figures; }

private:
    void run();

    const int m_servers;
    const std::function<QUrl(int)> m_server;
    const QString m_password;
    const QElapsedTimer* const m_clock;
    std::atomic<bool> m_stop{false};
    Figures m_figures;
    std::thread m_thread;
};

} // namespace test::fault
