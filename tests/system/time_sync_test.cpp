// The synchronised time of a real server: internet time from an RFC 868 server started
// by the test wins over the server's own clock and is kept across a restart, and the
// time-sync path answers everybody but takes time only from connected servers.
#include "system_fixture.h"
#include "support/rfc868_test_server.h"

#include "rest/time_sync_rest_handler.h"
#include "time/time_priority_key.h"

#include "common/api/api_peer_data.h"
#include "common/api/wm_protocol_constants.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QThread>

namespace {

using ec2::TimePriorityKey;
using ec2::TimeSyncInfo;
using ec2::WmTimeSyncRestHandler;

constexpr qint64 kDayMs = 24LL * 3600 * 1000;

class TimeSyncSystemTest: public test::SystemTest
{
protected:
    QString configWith(const QByteArray& content)
    {
        const QString path = QDir(dataDir()).filePath(QStringLiteral("../time.ini"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        return path;
    }

    bool startWithTimeServers(const QString& servers)
    {
        return startServer({QStringLiteral("--config"),
            configWith("[library]\necInternetTimeServers=" + servers.toUtf8() + "\n")});
    }

    qint64 currentTime() { return query<ec2::ApiTimeData>(QStringLiteral("ec2/getCurrentTime")).value; }

    // Waits until the server's time is within a minute of the expected one.
    bool waitForTimeNear(qint64 expected, int timeoutMs = 20000)
    {
        for (int waited = 0; waited < timeoutMs; waited += 200)
        {
            if (std::abs(currentTime() - expected) < 60000)
                return true;
            QThread::msleep(200);
        }
        return false;
    }

    test::Answer timeSync(const QList<QPair<QByteArray, QByteArray>>& headers)
    {
        WmHttpClient http;
        http.setUserName(QStringLiteral("admin"));
        http.setUserPassword(test::kAdminPassword);
        for (const auto& header: headers)
            http.addAdditionalHeader(header.first, header.second);
        return test::httpRequest(http, "GET", url(WmTimeSyncRestHandler::PATH), {}, {});
    }
};

TEST_F(TimeSyncSystemTest, InternetTimeWinsAndIsKeptAcrossARestart)
{
    const qint64 tomorrow = QDateTime::currentMSecsSinceEpoch() + kDayMs;
    {
        test::Rfc868TestServer internet{std::chrono::milliseconds(kDayMs)};
        ASSERT_TRUE(startWithTimeServers(internet.address()));
        ASSERT_TRUE(waitForTimeNear(tomorrow)) << "the server's time: " << currentTime();
        const test::Answer answer = timeSync({{Wm::PEER_GUID_HEADER_NAME, WmUuid::createUuid().toByteArray()}});
        ASSERT_EQ(200, answer.status);
        TimeSyncInfo info;
        info.fromString(zr_http::getHeaderValue(answer.headers, WmTimeSyncRestHandler::TIME_SYNC_HEADER_NAME));
        EXPECT_TRUE(info.timePriorityKey.hasFlag(TimePriorityKey::peerSyncedWithInternet));
        EXPECT_LT(std::abs(info.syncTime - tomorrow), 60000);
        EXPECT_EQ(0, stopServer());
    }
    // No internet now: the stored offset keeps the time, also past the clock watch's period.
    ASSERT_TRUE(startWithTimeServers(QStringLiteral("127.0.0.1:1")));
    EXPECT_LT(std::abs(currentTime() - (QDateTime::currentMSecsSinceEpoch() + kDayMs)), 60000);
    QThread::msleep(11000);
    EXPECT_LT(std::abs(currentTime() - (QDateTime::currentMSecsSinceEpoch() + kDayMs)), 60000);
}

TEST_F(TimeSyncSystemTest, UnreachableInternetServersLeaveTheServerOnItsOwnClock)
{
    ASSERT_TRUE(startWithTimeServers(QStringLiteral("127.0.0.1:1,127.0.0.1:2")));
    QThread::msleep(500);
    EXPECT_LT(std::abs(currentTime() - QDateTime::currentMSecsSinceEpoch()), 5000);
}

TEST_F(TimeSyncSystemTest, TheTimeOfAClientOrUserIsAnsweredButNotAdopted)
{
    ASSERT_TRUE(startWithTimeServers(QString()));
    EXPECT_EQ(400, timeSync({}).status);

    // A key that would outrank any server's, from a peer that holds no server connection.
    TimePriorityKey key;
    key.fromUInt64(~0ULL >> 1);
    const QByteArray claimed = TimeSyncInfo(0, QDateTime::currentMSecsSinceEpoch() + 5 * kDayMs, key).toString();
    for (const QByteArray& value: {claimed, QByteArray("not a time"), QByteArray("1_2_3_4_5_6")})
    {
        const test::Answer answer = timeSync({{Wm::PEER_GUID_HEADER_NAME, WmUuid::createUuid().toByteArray()},
            {WmTimeSyncRestHandler::TIME_SYNC_HEADER_NAME, value}});
        ASSERT_EQ(200, answer.status) << value.toStdString();
        EXPECT_FALSE(zr_http::getHeaderValue(answer.headers, WmTimeSyncRestHandler::TIME_SYNC_HEADER_NAME).isEmpty());
    }
    EXPECT_LT(std::abs(currentTime() - QDateTime::currentMSecsSinceEpoch()), 5000);
}

} // namespace
