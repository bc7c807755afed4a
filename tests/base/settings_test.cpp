/*
 * Tests how Settings converts loaded parameters to typed values, falls back to defaults, and
 * applies the ssl keys to the client trust of the whole process. Most tests reuse one Settings
 * object and load a new map for each case, which works because a load drops what the previous one
 * set. The instance test covers which object Settings::instance() returns when two exist.
 */
#include "base/settings.h"

#include "common/http/wm_tls_context.h"

#include <gtest/gtest.h>

using ec2::Settings;

TEST(Settings, DbReadOnlyConversions)
{
    Settings settings;
    const struct { QVariant value; bool expected; } cases[] = {
        {QVariant(), false}, // absent: the board fallback, false on this platform
        {QVariant(true), true},
        {QVariant(false), false},
        {QVariant(QStringLiteral("true")), true},
        {QVariant(QStringLiteral("false")), false},
        {QVariant(1), true},
    };
    for (const auto& c: cases)
    {
        Settings::ParamsMap map;
        // An invalid variant stands for an absent key, so nothing is inserted.
        if (c.value.isValid())
            map.insert(QStringLiteral("ecDbReadOnly"), c.value);
        settings.loadParams(map);
        EXPECT_EQ(settings.dbReadOnly(), c.expected) << c.value.toString().toStdString();
    }
}

TEST(Settings, PeriodsKeepTheirDefaultUnlessAPositiveNumber)
{
    Settings settings;
    // 3600 is the default the caller passes to the getter, so it is expected wherever the value is
    // absent, not a number, negative or zero.
    const struct { QVariant value; quint64 expected; } cases[] = {
        {QVariant(), 3600},
        {QVariant(QStringLiteral("7200")), 7200},
        {QVariant(qulonglong(60)), 60},
        {QVariant(QStringLiteral("soon")), 3600},
        {QVariant(QStringLiteral("-5")), 3600},
        {QVariant(0), 3600},
    };
    for (const auto& c: cases)
    {
        Settings::ParamsMap map;
        if (c.value.isValid())
        {
            // Both keys get the same value, so one table checks both getters.
            map.insert(QStringLiteral("ecInternetSyncTimePeriodSec"), c.value);
            map.insert(QStringLiteral("ecMaxInternetTimeSyncRetryPeriodSec"), c.value);
        }
        settings.loadParams(map);
        EXPECT_EQ(settings.internetSyncTimePeriodSec(3600), c.expected) << c.value.toString().toStdString();
        EXPECT_EQ(settings.maxInternetTimeSyncRetryPeriodSec(3600), c.expected);
    }
}

TEST(Settings, LoadReplacesTheWholeMap)
{
    Settings settings;
    settings.loadParams({{QStringLiteral("ecDbReadOnly"), true}, {QStringLiteral("other"), 1}});
    settings.loadParams({});
    EXPECT_FALSE(settings.dbReadOnly());
    EXPECT_FALSE(settings.value(QStringLiteral("other")).isValid());
}

// The first object stays the registered one, and the second's destruction must not clear that
// registration.
TEST(Settings, SecondInstanceStaysUnregistered)
{
    Settings first;
    {
        Settings second;
        EXPECT_EQ(Settings::instance(), &first);
    }
    EXPECT_EQ(Settings::instance(), &first);
}

// The ssl keys set the process's client trust; one that cannot be used trusts nobody.
TEST(Settings, SslKeysSetTheClientTrust)
{
    Settings settings;
    const QByteArray pin(32, '\x5a');
    // The usable pin is 32 bytes in colon-separated hex; "5a:5a" gives only two and so ends in
    // trusting nobody. The empty map comes last: it shows that the default trust returns, and
    // leaves it in place for tests that run later in this process.
    const struct { Settings::ParamsMap params; WmTlsContext::Trust expected; } cases[] = {
        {{{ec2::params::sslCaFile, QStringLiteral("/nonexistent/ca.pem")}}, WmTlsContext::Trust::nobody()},
        {{{ec2::params::sslPinnedCertificates, QString::fromLatin1(pin.toHex(':'))}}, {QString(), {pin}}},
        {{{ec2::params::sslPinnedCertificates, QStringLiteral("5a:5a")}}, WmTlsContext::Trust::nobody()},
        {{}, WmTlsContext::Trust()},
    };
    for (const auto& c: cases)
    {
        settings.loadParams(c.params);
        EXPECT_TRUE(WmTlsContext::clientContext()->trust() == c.expected);
    }
}
