/*
 * Checks a four-part version number through its text form, its ordering and its serialized forms.
 * Parsing is strict and fills omitted parts with zero, and text that fails to parse gives 0.0.0.0.
 * The JSON and UBJSON checks build on that same text, so a change to parsing or printing shows up
 * there too.
 */
#include "common/encoding/wm_json.h"
#include "common/identity/wm_software_version.h"
#include "common/encoding/wm_ubjson_serialization.h"

#include <gtest/gtest.h>

TEST(WmSoftwareVersion, ParsesDottedNumbers)
{
    const struct { const char* text; bool ok; const char* normal; } cases[] = {
        {"2.3", true, "2.3.0.0"},
        {"2.3.1.4521", true, "2.3.1.4521"},
        {" 1.6 ", true, "1.6.0.0"},
        {"7", true, "7.0.0.0"},
        {"", false, "0.0.0.0"},
        {"2..3", false, "0.0.0.0"},
        {"2.3.a", false, "0.0.0.0"},
        {"2.-3", false, "0.0.0.0"},
        {"1.2.3.4.5", false, "0.0.0.0"},
    };
    for (const auto& c: cases)
    {
        // Starts as the opposite of the expected result, so a parse that never writes the flag
        // fails the check.
        bool ok = !c.ok;
        const WmSoftwareVersion version = WmSoftwareVersion::fromString(QString::fromLatin1(c.text), &ok);
        EXPECT_EQ(ok, c.ok) << c.text;
        EXPECT_EQ(version.toString().toStdString(), c.normal) << c.text;
    }
}

TEST(WmSoftwareVersion, OrdersNumberByNumber)
{
    EXPECT_LT(WmSoftwareVersion(2, 2, 9, 9999), WmSoftwareVersion(2, 3));
    // Parts compare as numbers: as text, "2.10" would sort before "2.3".
    EXPECT_LT(WmSoftwareVersion(2, 3), WmSoftwareVersion(2, 10));
    EXPECT_EQ(WmSoftwareVersion::fromString(QStringLiteral("2.3")), WmSoftwareVersion(2, 3, 0, 0));
    EXPECT_GE(WmSoftwareVersion(2, 3), WmSoftwareVersion(2, 3));
    EXPECT_TRUE(WmSoftwareVersion().isNull());
}

TEST(WmSoftwareVersion, TravelsAsText)
{
    const WmSoftwareVersion version(2, 3, 1, 7);
    EXPECT_EQ(QJson::serialized(version), QByteArray("\"2.3.1.7\""));
    EXPECT_EQ(WmUbjson::deserialized<WmSoftwareVersion>(WmUbjson::serialized(version)), version);

    bool ok = true;
    QJson::deserialized<WmSoftwareVersion>("[\"x.y\"]", WmSoftwareVersion(), &ok);
    EXPECT_FALSE(ok);
    // A target that is not null shows whether a failed read overwrites it: 1.1 must survive.
    WmSoftwareVersion target(1, 1);
    EXPECT_FALSE(QJson::deserialize(QJsonValue(QStringLiteral("x.y")), &target));
    EXPECT_EQ(target, WmSoftwareVersion(1, 1));
    EXPECT_FALSE(QJson::deserialize(QJsonValue(5), &target));
}
