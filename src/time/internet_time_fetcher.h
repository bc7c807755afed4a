// InternetTimeFetcher: asks RFC 868 time servers (4 bytes over TCP: seconds since 1900)
// for the current time, one server after the other until one answers. Servers are
// "host" or "host:port" (port 37 by default).
//
// Ownership: the time synchronisation manager owns it. Threading: getTimeAsync may be
// called from any thread and never completes inside the call; the completion runs in a
// worker thread of the fetcher. After pleaseStop() returns, no completion runs or will
// run (a lookup still blocked in the system finishes unseen).
#pragma once

#include <QtCore/QMutex>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>

namespace ec2 {

class InternetTimeFetcher
{
public:
    // Time in ms since the epoch, or 0 or less with an errno value on failure.
    using Completion = std::function<void(qint64 msecsSinceEpoch, int error)>;

    virtual ~InternetTimeFetcher() = default;
    // False when it could not start (stopped, or no server configured); then no completion.
    virtual bool getTimeAsync(Completion completion) = 0;
    virtual void pleaseStop() = 0;
};

class Rfc868TimeFetcher: public InternetTimeFetcher
{
public:
    // The servers are read at each request (settings may change); timeoutMs bounds each
    // server's connect and answer.
    Rfc868TimeFetcher(std::function<QStringList()> servers, int timeoutMs);
    ~Rfc868TimeFetcher() override;

    bool getTimeAsync(Completion completion) override;
    void pleaseStop() override;

    // Seconds since 1900 (RFC 868) to ms since the epoch; values below the epoch belong
    // to the era that begins in 2036.
    static qint64 toMSecsSinceEpoch(quint32 secondsSince1900);

private:
    struct Shared;
    const std::function<QStringList()> m_servers;
    const int m_timeoutMs;
    std::shared_ptr<Shared> m_shared;
};

} // namespace ec2
