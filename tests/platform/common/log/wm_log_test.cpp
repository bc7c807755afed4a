// Log levels as an operator writes them: names or numbers, for every channel or per
// channel; a text that is not understood changes nothing and says why in one line.
#include "common/log/wm_log.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Log levels belong to the process, not to a test object, so the fixture saves the level of each
// channel before a test and puts it back afterwards. Without this, a level set by one test would
// carry over into the next one run in the same process.
class WmLogLevelTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (int channel = 0; channel < WmLog::ChannelCount; ++channel)
            m_saved.push_back(WmLog::level(channel));
    }
    void TearDown() override
    {
        for (int channel = 0; channel < WmLog::ChannelCount; ++channel)
            WmLog::setLevel(channel, m_saved[size_t(channel)]);
    }

private:
    // Indexed by channel number, because SetUp appends in channel order.
    std::vector<int> m_saved;
};

TEST_F(WmLogLevelTest, NamesAndNumbers)
{
    const struct
    {
        const char* text;
        int level;
    } cases[] = {
        {"error", WmLog::Error}, {"warning", WmLog::Warning}, {"info", WmLog::Info}, {"debug", WmLog::Debug},
        {"verbose", WmLog::Verbose}, {"Debug", WmLog::Debug}, {" INFO ", WmLog::Info}, {"0", 0}, {"7", 7},
    };
    for (const auto& item: cases)
    {
        // No valid level is -1, so a successful call that leaves the level unwritten is caught.
        int level = -1;
        EXPECT_TRUE(WmLog::levelFromText(QLatin1String(item.text), &level)) << item.text;
        EXPECT_EQ(item.level, level) << item.text;
    }
    // Levels end at 7, and names must be whole: "warn" is not taken for "warning".
    for (const char* bad: {"", "loud", "8", "-1", "4.5", "warn"})
    {
        int level = -1;
        EXPECT_FALSE(WmLog::levelFromText(QLatin1String(bad), &level)) << bad;
    }
}

TEST_F(WmLogLevelTest, EveryChannelOrPairs)
{
    ASSERT_TRUE(WmLog::configure(QStringLiteral("debug")));
    for (int channel = 0; channel < WmLog::ChannelCount; ++channel)
        EXPECT_EQ(WmLog::Debug, WmLog::level(channel));

    // The bare level applies to all channels and the channel:level pairs override it: channel 1
    // goes from debug to warning, while 3 and 0 take their own levels.
    ASSERT_TRUE(WmLog::configure(QStringLiteral("warning,3:verbose,0:5")));
    EXPECT_EQ(WmLog::Info, WmLog::level(0));
    EXPECT_EQ(WmLog::Warning, WmLog::level(1));
    EXPECT_EQ(WmLog::Verbose, WmLog::level(3));
}

TEST_F(WmLogLevelTest, NotUnderstoodChangesNothing)
{
    // A known starting level, so that any channel touched by a refused text stands out.
    ASSERT_TRUE(WmLog::configure(QStringLiteral("info")));
    // In "0:debug,3:loud" the first pair is good; channel 0 must still stay at info, so the whole
    // text has to be checked before any level is set.
    for (const char* bad: {"loud", "0:debug,3:loud", "9", "12:debug", "x:debug", "0:1:2", ",", ""})
    {
        QString error;
        EXPECT_FALSE(WmLog::isValidLevelText(QLatin1String(bad), &error)) << bad;
        EXPECT_FALSE(WmLog::configure(QLatin1String(bad), &error)) << bad;
        EXPECT_TRUE(error.contains(QStringLiteral("is not understood"))) << error.toStdString();
        EXPECT_FALSE(error.contains(QLatin1Char('\n')));
        for (int channel = 0; channel < WmLog::ChannelCount; ++channel)
            EXPECT_EQ(WmLog::Info, WmLog::level(channel)) << bad;
    }
}

} // namespace
