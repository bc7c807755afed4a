/*
 * Measures from a background thread how far the servers' times stand from the local wall clock and
 * from each other. start() launches run(), which in each pass asks the servers in turn through
 * read(), then compares that pass's readings pair by pair and sleeps. The worst values go into
 * m_figures without a lock, so they may be read only after stop() has joined the thread.
 */
#include "fault_clock_watch.h"

#include "fault_cluster.h"

#include "common/api/api_peer_data.h"
#include "common/encoding/wm_json.h"
#include "common/http/wm_http_client.h"

#include <QtCore/QDateTime>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

namespace test::fault {
namespace {

constexpr int kPassMs = 250;
// A stopped server leaves its reading unanswered after this.
constexpr int kAnswerTimeoutMs = 1000;

struct Reading
{
    qint64 offset = 0;      // the server's time minus the wall clock
    qint64 uncertainty = 0; // half the request's time
};

// Sent at 1000 and back at 1010 with a server time of 1040, the offset is 1040 - 1005 = 35 and the
// uncertainty 11 / 2 + 1 = 6. A failed, slow or unreadable answer gives no reading.
std::optional<Reading> read(WmHttpClient* http, const QUrl& server)
{
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const bool got = http->doGet(QUrl(server.toString() + QStringLiteral("/ec2/getCurrentTime")));
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    if (!got || http->statusCode() != 200 || after - before > FaultClockWatch::kMaxUsedRequestMs)
        return std::nullopt;
    bool ok = false;
    const ec2::ApiTimeData time = QJson::deserialized<ec2::ApiTimeData>(http->body(), ec2::ApiTimeData(), &ok);
    if (!ok)
        return std::nullopt;
    // The time was read somewhere within the request; +1 for the clocks' whole milliseconds.
    return Reading{time.value - (before + after) / 2, (after - before + 1) / 2 + 1};
}

} // namespace

FaultClockWatch::FaultClockWatch(int servers, std::function<QUrl(int)> server, QString password,
    const QElapsedTimer* clock):
    m_servers(servers),
    m_server(std::move(server)),
    m_password(std::move(password)),
    m_clock(clock)
{
}

FaultClockWatch::~FaultClockWatch()
{
    stop();
}

void FaultClockWatch::start()
{
    // Call once: assigning over a joinable std::thread terminates the program, and m_stop is not
    // reset after stop().
    m_thread = std::thread([this]() { run(); });
}

void FaultClockWatch::stop()
{
    // The thread sees the flag between requests and after its pause, so the join can wait for a
    // request to time out.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

void FaultClockWatch::run()
{
    std::vector<std::unique_ptr<WmHttpClient>> clients(static_cast<size_t>(m_servers));
    std::vector<QUrl> urls(static_cast<size_t>(m_servers), QUrl());
    while (!m_stop)
    {
        // Made anew each pass, so a spread compares readings taken close together and a server not
        // read this time is left out.
        std::vector<std::optional<Reading>> pass(static_cast<size_t>(m_servers));
        for (int s = 0; s < m_servers && !m_stop; ++s)
        {
            // Asked for again each pass, since a server may come back at another address; its
            // client is then replaced.
            const QUrl url = m_server(s);
            if (url.isEmpty())
                continue;
            auto& http = clients[size_t(s)];
            if (!http || urls[size_t(s)] != url)
            {
                // A client of its own a server, kept: its login needs no new challenge.
                urls[size_t(s)] = url;
                http = std::make_unique<WmHttpClient>();
                http->setUserName(QStringLiteral("admin"));
                http->setUserPassword(m_password);
                http->setSendTimeoutMs(kAnswerTimeoutMs);
                http->setResponseReadTimeoutMs(kAnswerTimeoutMs);
                http->setMessageBodyReadTimeoutMs(kAnswerTimeoutMs);
            }
            pass[size_t(s)] = read(http.get(), url);
            if (!pass[size_t(s)])
                continue;
            ++m_figures.readings;
            const qint64 beyond = std::abs(pass[size_t(s)]->offset) - pass[size_t(s)]->uncertainty;
            // The worst figure starts at 0, so a reading within its uncertainty leaves no trace.
            // An offset of 35 known within 6 counts as 29.
            if (beyond > m_figures.worstOffsetMs)
            {
                m_figures.worstOffsetMs = beyond;
                m_figures.worstOffsetServer = FaultCluster::name(s);
                m_figures.worstOffsetAtMs = m_clock->elapsed();
            }
        }
        for (int i = 0; i < m_servers; ++i)
        {
            for (int j = i + 1; j < m_servers; ++j)
            {
                if (!pass[size_t(i)] || !pass[size_t(j)])
                    continue;
                // Offsets of 35 and -20, each known within 6, give 55 - 12 = 43 ms that the
                // uncertainties cannot explain.
                const qint64 beyond = std::abs(pass[size_t(i)]->offset - pass[size_t(j)]->offset)
                    - pass[size_t(i)]->uncertainty - pass[size_t(j)]->uncertainty;
                if (beyond > m_figures.worstSpreadMs)
                {
                    m_figures.worstSpreadMs = beyond;
                    m_figures.worstSpreadAtMs = m_clock->elapsed();
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPassMs));
    }
}

} // namespace test::fault
