// What the REST handlers leave in the log: with every channel at its most verbose, no
// line holds the login digest of a connect request or the credentials of a user record,
// whether the request succeeds, is refused or does not decode.

#include "rest_test_fixture.h"

#include "support/log_capture.h"

#include "common/log/wm_log.h"

namespace {

class RestLoggingTest: public test::RestServerFixture
{
protected:
    void SetUp() override
    {
        for (int channel = 0; channel < WmLog::ChannelCount; ++channel)
        {
            m_levels.push_back(WmLog::level(channel));
            WmLog::setLevel(channel, WmLog::Verbose);
        }
        test::RestServerFixture::SetUp();
    }

    void TearDown() override
    {
        test::RestServerFixture::TearDown();
        for (int channel = 0; channel < WmLog::ChannelCount; ++channel)
            WmLog::setLevel(channel, m_levels[channel]);
    }

private:
    std::vector<int> m_levels;
};

// Byte fields travel in base64.
QString base64(const QString& text)
{
    return QString::fromLatin1(text.toUtf8().toBase64());
}

TEST_F(RestLoggingTest, NoLineHoldsASecret)
{
    const QString digestSecret = QStringLiteral("Q29ubmVjdFNlY3JldERpZ2VzdA==");
    const QString hashSecret = QStringLiteral("md5$a1b2c3$5f4dcc3b5aa765d61d8327deb882cf99");
    const QString userDigestSecret = QStringLiteral("d1g3st-0f-a-us3r!");
    const QByteArray userRecord = QStringLiteral(
        "{\"id\":\"%1\",\"name\":\"guard\",\"digest\":\"%2\",\"hash\":\"%3\",\"cryptSha512Hash\":\"%3\"}")
        .arg(WmUuid::createUuid().toString(), base64(userDigestSecret), base64(hashSecret)).toUtf8();

    test::LogCapture log;
    EXPECT_EQ(200, get(QStringLiteral("ec2/connect?login=admin&digest=%1&info_id=%2")
        .arg(QString::fromLatin1(QUrl::toPercentEncoding(digestSecret)), WmUuid::createUuid().toSimpleString())).status);
    EXPECT_EQ(200, post(QStringLiteral("ec2/saveUser"), "application/json", userRecord).status);
    ASSERT_EQ(1u, queryProcessor.updates().size());
    // A record that does not decode is not quoted with its credentials.
    QByteArray undecodable = userRecord;
    undecodable.replace("\"name\":\"guard\"", "\"isAdmin\":\"yes\"");
    EXPECT_EQ(200, post(QStringLiteral("ec2/saveUser"), "application/json", undecodable).status);
    EXPECT_EQ(1u, queryProcessor.updates().size());
    // Refused: another user's record.
    EXPECT_EQ(403, post(QStringLiteral("ec2/saveUser"), "application/json", userRecord, QStringLiteral("user")).status);
    EXPECT_EQ(403, get(QStringLiteral("ec2/getSettings?digest=%1").arg(digestSecret), QStringLiteral("user")).status);

    const QStringList lines = log.lines();
    EXPECT_FALSE(lines.isEmpty());  // the refusals and the decoding failure are logged
    for (const QString& line: lines)
    {
        for (const QString& secret: {digestSecret, hashSecret, userDigestSecret, QStringLiteral("5f4dcc3b"),
            QStringLiteral("d1g3st"), base64(userDigestSecret), base64(hashSecret)})
        {
            EXPECT_FALSE(line.contains(secret)) << line.toStdString();
        }
    }
}

} // namespace
