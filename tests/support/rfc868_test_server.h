// A time server of RFC 868 for tests, on 127.0.0.1 with an ephemeral port: each
// connection gets 4 bytes (big-endian seconds since 1900) and is closed, or is closed at
// once when the server is told to fail. It answers a fixed time, or the local clock moved
// by a fixed amount, as a real time server's clock runs on. Its own thread; stops on
// destruction.
#pragma once

#include <QtCore/QString>

#include <atomic>
#include <chrono>
#include <thread>

namespace test {

class Rfc868TestServer
{
public:
    Rfc868TestServer(quint32 secondsSince1900, bool fail);
    // Answers the local clock plus `ahead` at each request.
    explicit Rfc868TestServer(std::chrono::milliseconds ahead);
    ~Rfc868TestServer();

    // "127.0.0.1:<port>".
    QString address() const;
    int connections() const { return m_connections; }

    // Seconds since 1900 of a time in ms since the epoch.
    static quint32 secondsSince1900(qint64 msecsSinceEpoch);

private:
    void listenAndServe();
    void serve();

    const quint32 m_seconds = 0;
    const bool m_fail = false;
    const bool m_runs = false;
    const std::chrono::milliseconds m_ahead{0};
    int m_fd = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::thread m_thread;
};

} // namespace test
