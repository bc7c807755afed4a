// Answers a handler gives later (WmDeferredAnswer): no thread waits for them, they go out
// on the connection they belong to in the order of its requests, kept-alive and pipelined
// requests go on after them, an answer dropped or a handler that throws gets 500, and a
// stop waits for answers in progress and then runs none.

#include "support/test_gate.h"
#include "http_test_fixture.h"

#include "common/http/wm_http_client.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using test::FunctionRestHandler;

// The deferred answers of "ec2/later", in the order their requests came.
struct Pending
{
    std::mutex mutex;
    std::deque<std::shared_ptr<WmDeferredAnswer>> answers;

    void add(std::shared_ptr<WmDeferredAnswer> answer)
    {
        std::lock_guard<std::mutex> lock(mutex);
        answers.push_back(std::move(answer));
    }
    int count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return int(answers.size());
    }
    std::shared_ptr<WmDeferredAnswer> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto answer = std::move(answers.front());
        answers.pop_front();
        return answer;
    }
};

// Answers `text` with 200.
WmDeferredAnswer::Builder answerText(const QByteArray& text, std::atomic<int>* built = nullptr)
{
    return [text, built](QByteArray* result, QByteArray* contentType, WmRestConnectionProcessor*)
        {
            if (built)
                ++*built;
            *result = text;
            *contentType = "text/plain";
            return 200;
        };
}

class DeferringHandler: public FunctionRestHandler
{
public:
    DeferringHandler(Get get, bool inlineToo): FunctionRestHandler(std::move(get)), m_inline(inlineToo) {}
    bool servesInline(const zr_http::Request&) const override { return m_inline; }

private:
    const bool m_inline;
};

// One worker and no request answered on an I/O thread unless the handler says so: a
// handler that waited for its answer would hold the only thread there is.
class HttpDeferredAnswerTest: public test::HttpServerFixture, public ::testing::WithParamInterface<bool>
{
protected:
    void SetUp() override
    {
        WmHttpServerSettings settings;
        settings.maxWorkerThreads = 1;
        settings.drainTimeoutMs = 500;
        createServer(settings);
        const bool inlineToo = GetParam();
        pool.registerHandler(QStringLiteral("ec2/later"), new DeferringHandler(
            [this](const QString&, const WmRequestParamList&, QByteArray&, QByteArray&,
                WmRestConnectionProcessor* owner)
            {
                pending.add(owner->deferAnswer());
                return 0;
            }, inlineToo));
        // Answered from another thread before the handler returns.
        pool.registerHandler(QStringLiteral("ec2/soon"), new DeferringHandler(
            [](const QString&, const WmRequestParamList& params, QByteArray&, QByteArray&,
                WmRestConnectionProcessor* owner)
            {
                auto answer = owner->deferAnswer();
                std::thread([answer, text = params.value(QStringLiteral("text")).toUtf8()]()
                    { answer->answer(answerText(text)); }).join();
                return 0;
            }, inlineToo));
        pool.registerHandler(QStringLiteral("ec2/dropped"), new DeferringHandler(
            [](const QString&, const WmRequestParamList&, QByteArray&, QByteArray&,
                WmRestConnectionProcessor* owner)
            {
                owner->deferAnswer();
                return 200;
            }, inlineToo));
        pool.registerHandler(QStringLiteral("ec2/throws"), new DeferringHandler(
            [this](const QString&, const WmRequestParamList&, QByteArray&, QByteArray&,
                WmRestConnectionProcessor* owner) -> int
            {
                pending.add(owner->deferAnswer());
                throw std::runtime_error("failed after deferring");
            }, inlineToo));
        startServer();
    }

    QUrl urlOf(const QString& path) const { return url(path); }

    Pending pending;
};

TEST_P(HttpDeferredAnswerTest, AnswersGivenLaterHoldNoThreadAndReachTheirOwnConnections)
{
    constexpr int kClients = 6;
    std::vector<std::unique_ptr<WmHttpClient>> clients;
    std::vector<std::thread> threads;
    std::vector<std::atomic<bool>> done(kClients);
    for (int i = 0; i < kClients; ++i)
        clients.push_back(std::make_unique<WmHttpClient>());
    for (int i = 0; i < kClients; ++i)
    {
        // One at a time, so that the n-th deferred answer is the n-th client's.
        threads.emplace_back([&, i]() { done[i] = clients[size_t(i)]->doGet(urlOf(QStringLiteral("ec2/later"))); });
        ASSERT_TRUE(test::waitFor([&]() { return pending.count() == i + 1; }));
    }
    // Every request ran on the one worker (or an I/O thread) and left it: none is answered.
    for (int i = 0; i < kClients; ++i)
        EXPECT_FALSE(done[size_t(i)].load());

    std::vector<std::shared_ptr<WmDeferredAnswer>> answers;
    for (int i = 0; i < kClients; ++i)
        answers.push_back(pending.take());
    // Given from the last to the first, each from a thread of its own.
    for (int i = kClients - 1; i >= 0; --i)
        std::thread([&, i]() { answers[size_t(i)]->answer(answerText(QByteArray::number(i))); }).join();
    for (int i = 0; i < kClients; ++i)
    {
        threads[size_t(i)].join();
        ASSERT_TRUE(done[size_t(i)].load());
        EXPECT_EQ(200, clients[size_t(i)]->statusCode());
        EXPECT_EQ(QByteArray::number(i), clients[size_t(i)]->body());
    }

    // The connection stays open for the next request, deferred again.
    std::thread next([&]() { done[0] = clients[0]->doGet(urlOf(QStringLiteral("ec2/later"))); });
    ASSERT_TRUE(test::waitFor([&]() { return pending.count() == 1; }));
    pending.take()->answer(answerText("again"));
    next.join();
    EXPECT_EQ("again", clients[0]->body());
}

TEST_P(HttpDeferredAnswerTest, PipelinedRequestsAreAnsweredInTheirOrder)
{
    auto socket = connectRaw();
    // The first is answered from another thread while its run has not returned yet.
    ASSERT_TRUE(socket->sendAll("GET /ec2/soon?text=first HTTP/1.1\r\nHost: x\r\n\r\n"
                                "GET /ec2/later HTTP/1.1\r\nHost: x\r\n\r\n"
                                "GET /ec2/soon?text=third HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(test::waitFor([&]() { return pending.count() == 1; }));
    pending.take()->answer(answerText("second"));
    const QByteArray answers = test::readRaw(socket, "third");
    EXPECT_EQ(3, answers.count("HTTP/1.1 200"));
    const int first = answers.indexOf("first");
    const int second = answers.indexOf("second");
    EXPECT_TRUE(first > 0 && first < second && second < answers.indexOf("third")) << answers.toStdString();
}

TEST_P(HttpDeferredAnswerTest, AnAnswerNeverGivenOrAHandlerThatThrowsIs500)
{
    WmHttpClient client;
    ASSERT_TRUE(client.doGet(urlOf(QStringLiteral("ec2/dropped"))));
    EXPECT_EQ(500, client.statusCode());

    ASSERT_TRUE(client.doGet(urlOf(QStringLiteral("ec2/throws"))));
    EXPECT_EQ(500, client.statusCode());
    // The answer the handler deferred before it threw is not given a second time.
    std::atomic<int> built{0};
    ASSERT_EQ(1, pending.count());
    pending.take()->answer(answerText("late", &built));
    ASSERT_TRUE(client.doGet(urlOf(QStringLiteral("ec2/soon?text=after"))));
    EXPECT_EQ("after", client.body());
    EXPECT_EQ(0, built.load());
}

TEST_P(HttpDeferredAnswerTest, StopWaitsForAnswersInProgressThenRunsNone)
{
    auto answered = connectRaw();
    auto cut = connectRaw();
    ASSERT_TRUE(answered->sendAll("GET /ec2/later HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(test::waitFor([&]() { return pending.count() == 1; }));
    ASSERT_TRUE(cut->sendAll("GET /ec2/later HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(test::waitFor([&]() { return pending.count() == 2; }));
    const auto first = pending.take();
    const auto second = pending.take();

    std::atomic<bool> stopped{false};
    std::thread stopper([&]()
        {
            listener->stop();
            stopped = true;
        });
    // Given during the drain: it goes out before the connection closes.
    first->answer(answerText("in time"));
    const QByteArray answer = test::readAll(answered);
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.toStdString();
    EXPECT_TRUE(answer.endsWith("in time")) << answer.toStdString();
    stopper.join();
    EXPECT_EQ(0, listener->connectionCount());
    // Given after the stop: nothing of it runs, and the connection was closed unanswered.
    std::atomic<int> built{0};
    second->answer(answerText("too late", &built));
    EXPECT_EQ(QByteArray(), test::readAll(cut));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0, built.load());
}

INSTANTIATE_TEST_SUITE_P(WorkerOrIoThread, HttpDeferredAnswerTest, ::testing::Bool(),
    [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "inline" : "worker"; });

} // namespace
