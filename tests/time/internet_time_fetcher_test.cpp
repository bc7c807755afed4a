// RFC 868 time from a server started by the test on 127.0.0.1.
#include "internet_time_fetcher.h"

#include <gtest/gtest.h>

#include <QtCore/QMutex>
#include <QtCore/QWaitCondition>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

// Answers each connection with the 4 bytes given (big-endian seconds since 1900), or
// closes it at once when told to fail.
class Rfc868Server
{
public:
    Rfc868Server(quint32 seconds, bool fail): m_seconds(seconds), m_fail(fail)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(m_fd, 4);
        socklen_t length = sizeof(address);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }

    ~Rfc868Server()
    {
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_thread.join();
    }

    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(m_port); }
    int connections() const { return m_connections; }

private:
    void serve()
    {
        while (!m_stop)
        {
            const int client = ::accept(m_fd, nullptr, nullptr);
            if (client < 0)
                return;
            ++m_connections;
            if (!m_fail)
            {
                const quint32 value = htonl(m_seconds);
                (void) ::send(client, &value, 4, MSG_NOSIGNAL);
            }
            ::close(client);
        }
    }

    const quint32 m_seconds;
    const bool m_fail;
    int m_fd = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::thread m_thread;
};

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
    EXPECT_EQ(1797206400000LL, answer.time);
    EXPECT_EQ(0, answer.error);
    EXPECT_EQ(1, failing.connections());
}

TEST(Rfc868TimeFetcher, EveryServerFailingGivesAFailureWithAnErrorCode)
{
    Rfc868Server failing(0, true);
    ec2::Rfc868TimeFetcher fetcher([&] { return QStringList{failing.address(), QStringLiteral("127.0.0.1:1")}; }, 5000);
    Answer answer;
    ASSERT_TRUE(fetcher.getTimeAsync(answer.completion()));
    ASSERT_TRUE(answer.wait());
    EXPECT_LE(answer.time, 0);
    EXPECT_NE(0, answer.error);
}

TEST(Rfc868TimeFetcher, NoServerOrAStoppedFetcherDoesNotStart)
{
    ec2::Rfc868TimeFetcher none([] { return QStringList(); }, 1000);
    EXPECT_FALSE(none.getTimeAsync([](qint64, int) { ADD_FAILURE(); }));

    Rfc868Server answering(kSeconds, false);
    ec2::Rfc868TimeFetcher stopped([&] { return QStringList{answering.address()}; }, 1000);
    stopped.pleaseStop();
    EXPECT_FALSE(stopped.getTimeAsync([](qint64, int) { ADD_FAILURE(); }));
}

TEST(Rfc868TimeFetcher, SecondsSince1900)
{
    EXPECT_EQ(0, ec2::Rfc868TimeFetcher::toMSecsSinceEpoch(quint32(2208988800LL)));
    // After 2036 the 32-bit count wraps; small values belong to the next era.
    EXPECT_EQ((4294967296LL - 2208988800LL + 5) * 1000, ec2::Rfc868TimeFetcher::toMSecsSinceEpoch(5));
}

} // namespace
