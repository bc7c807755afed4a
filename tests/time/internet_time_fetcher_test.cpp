// RFC 868 time from a server started by the test on 127.0.0.1.
#include "time/internet_time_fetcher.h"
#include "support/rfc868_test_server.h"

#include <gtest/gtest.h>

#include <QtCore/QMutex>
#include <QtCore/QWaitCondition>

namespace {

using Rfc868Server = test::Rfc868TestServer;

// Carries one completion from the fetcher to the waiting test. The completion captures `this`, so
// the object must outlive the call.
struct Answer
{
    QMutex mutex;
    QWaitCondition done;
    bool arrived = false;
    qint64 time = 0;
    int error = 0;

    ec2::InternetTimeFetcher::Completion completion()
    {
        return [this](qint64 t, int e)
        {
            QMutexLocker lock(&mutex);
            time = t;
            error = e;
            arrived = true;
            done.wakeAll();
        };
    }

    bool wait()
    {
        QMutexLocker lock(&mutex);
        // The loop absorbs spurious wakeups and skips the wait if the answer came first; each wait
        // may last 20 s, and a timeout returns false.
        while (!arrived)
        {
            if (!done.wait(&mutex, 20000))
                return false;
        }
        return true;
    }
};

// 2026-12-14T00:00:00Z in seconds since 1900.
constexpr quint32 kSeconds = quint32(1797206400LL + 2208988800LL);

TEST(Rfc868TimeFetcher, TakesTheFirstServerThatAnswers)
{
    Rfc868Server failing(0, true);
    Rfc868Server answering(kSeconds, false);
    ec2::Rfc868TimeFetcher fetcher([&] { return QStringList{failing.address(), answering.address()}; }, 5000);
    Answer answer;
    ASSERT_TRUE(fetcher.getTimeAsync(answer.completion()));
    ASSERT_TRUE(answer.wait());
    // kSeconds is 4006195200; less the 2208988800 s from 1900 to 1970 that leaves 1797206400 s,
    // reported in milliseconds.
    EXPECT_EQ(1797206400000LL, answer.time);
    EXPECT_EQ(0, answer.error);
    // Shows that the failing server really was tried, and only once, before the answer came from
    // the next one.
    EXPECT_EQ(1, failing.connections());
}

TEST(Rfc868TimeFetcher, EveryServerFailingGivesAFailureWithAnErrorCode)
{
    Rfc868Server failing(0, true);
    ec2::Rfc868TimeFetcher fetcher([&] { return QStringList{failing.address(), QStringLiteral("127.0.0.1:1")}; }, 5000);
    Answer answer;
    ASSERT_TRUE(fetcher.getTimeAsync(answer.completion()));
    ASSERT_TRUE(answer.wait());
    // A failure is told by both values: a time of zero or less and a nonzero error.
    EXPECT_LE(answer.time, 0);
    EXPECT_NE(0, answer.error);
}

TEST(Rfc868TimeFetcher, NoServerOrAStoppedFetcherDoesNotStart)
{
    ec2::Rfc868TimeFetcher none([] { return QStringList(); }, 1000);
    // A refused start must also leave the completion uncalled, so calling it fails the test.
    EXPECT_FALSE(none.getTimeAsync([](qint64, int) { ADD_FAILURE(); }));

    Rfc868Server answering(kSeconds, false);
    // This address list is not empty, so the refusal can't be put down to a lack of servers, as it
    // is above.
    ec2::Rfc868TimeFetcher stopped([&] { return QStringList{answering.address()}; }, 1000);
    stopped.pleaseStop();
    EXPECT_FALSE(stopped.getTimeAsync([](qint64, int) { ADD_FAILURE(); }));
}

TEST(Rfc868TimeFetcher, SecondsSince1900)
{
    // The 1900 count of 1970 itself maps to 0. The wrapped count 5 stands for 4294967301, which
    // gives 2085978501 s after 1970.
    EXPECT_EQ(0, ec2::Rfc868TimeFetcher::toMSecsSinceEpoch(quint32(2208988800LL)));
    // After 2036 the 32-bit count wraps; small values belong to the next era.
    EXPECT_EQ((4294967296LL - 2208988800LL + 5) * 1000, ec2::Rfc868TimeFetcher::toMSecsSinceEpoch(5));
}

} // namespace
