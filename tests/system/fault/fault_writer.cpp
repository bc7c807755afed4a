/*
 * Posts one change after another from a thread of its own and records each attempt with its times.
 * The loop picks an object from the seed, asks for the server's current address, sends a value
 * used only once and notes whether it was confirmed. The records belong to the thread until stop()
 * has joined it.
 */
#include "fault_writer.h"

#include "common/http/wm_http_client.h"
#include "common/http/wm_rest_result.h"
#include "common/encoding/wm_json.h"

#include <chrono>
#include <memory>
#include <random>

namespace test::fault {
namespace {

// A change is done only when answered 200 with an empty body or a result without an error
// (a body that does not decode is answered 200 with an error).
bool answeredDone(const WmHttpClient& http)
{
    if (http.statusCode() != 200)
        return false;
    const QByteArray body = http.body();
    // An empty body holds no result to decode, so it is accepted before the decoding.
    if (body.trimmed().isEmpty())
        return true;
    bool ok = false;
    const WmJsonRestResult result = QJson::deserialized<WmJsonRestResult>(body, WmJsonRestResult(), &ok);
    return ok && result.error == 0;
}

} // namespace

FaultWriter::FaultWriter(Options options): m_options(std::move(options)) {}

FaultWriter::~FaultWriter()
{
    stop();
}

void FaultWriter::start()
{
    m_thread = std::thread([this]() { run(); });
}

void FaultWriter::stop()
{
    // Waits for the request and pause in progress. A second call finds nothing to join, and since
    // the flag stays set, a writer serves for one run.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

void FaultWriter::run()
{
    std::mt19937 random(m_options.seed);
    // Averages pauseMs: 50 gives 0 to 100 ms.
    std::uniform_int_distribution<int> pause(0, 2 * m_options.pauseMs);
    std::unique_ptr<WmHttpClient> http;
    QUrl server;
    for (int n = 0; !m_stop; ++n)
    {
        const FaultObject& object = m_options.objects[random() % m_options.objects.size()];
        const QUrl current = m_options.server();
        if (!http || current != server)
        {
            server = current;
            http = std::make_unique<WmHttpClient>();
            http->setUserName(QStringLiteral("admin"));
            http->setUserPassword(m_options.password);
            http->setSendTimeoutMs(m_options.answerTimeoutMs);
            http->setResponseReadTimeoutMs(m_options.answerTimeoutMs);
            http->setMessageBodyReadTimeoutMs(m_options.answerTimeoutMs);
        }
        // The number rises after failures too, so "a0-17" is never sent twice.
        WriteRecord record{object.key(), QStringLiteral("%1-%2").arg(m_options.name).arg(n),
            m_options.clock->elapsed(), -1};
        const bool got = http->doPost(QUrl(server.toString() + QLatin1Char('/') + object.changePath()),
            "application/json", object.changeBody(record.value));
        if (got && answeredDone(*http))
            record.answeredMs = m_options.clock->elapsed();
        // Kept even without an answer, because the server may have applied the change before the
        // connection broke.
        m_records.push_back(record);
        if (!got)
        {
            // A server that is gone or stopped: a new connection next time, a little later.
            http.reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    }
}

} // namespace test::fault
