// The compatibility table and the reading of an older server's probe answer.
#include "connection/compatibility_items.h"
#include "connection/ec2_connection_factory.h"

#include <gtest/gtest.h>

#include <map>

namespace ec2 {
namespace {

TEST(CompatibilityItemsTest, sixtySevenItemsInTheirOrder)
{
    const WmCompatibilityItemList items = localCompatibilityItems();
    ASSERT_EQ(67u, items.size());
    std::map<QString, int> perComponent;
    for (const WmCompatibilityItem& item: items)
        ++perComponent[item.component];
    EXPECT_EQ((std::map<QString, int>{{"android", 8}, {"StreamHub", 6}, {"iOSClient", 49}, {"Client", 4}}),
        perComponent);
    EXPECT_EQ(WmCompatibilityItem("2.0", "android", "2.1"), items.front());
    EXPECT_EQ(WmCompatibilityItem("1.6", "android", "1.4"), items[5]);
    EXPECT_EQ(WmCompatibilityItem("2.0", "StreamHub", "1.6"), items[9]);
    EXPECT_EQ(WmCompatibilityItem("2.0", "iOSClient", "2.0"), items[14]);
    EXPECT_EQ(WmCompatibilityItem("2.0", "iOSClient", "1.6"), items[20]);
    EXPECT_EQ(WmCompatibilityItem("2.1", "iOSClient", "2.0"), items[21]);
    EXPECT_EQ(WmCompatibilityItem("1.6", "iOSClient", "1.6"), items[62]);
    EXPECT_EQ(WmCompatibilityItem("2.0", "Client", "1.6"), items[63]);
    EXPECT_EQ(WmCompatibilityItem("1.6", "Client", "2.0"), items.back());
    EXPECT_EQ(items, localCompatibilityItems());
}

struct ProbeBody
{
    QByteArray body;
    bool read;
    QString version;
};

TEST(OldServerProbeTest, theVersionFieldIsReadInItsOneForm)
{
    const ProbeBody cases[] = {
        {QByteArray("\x0A\x03" "2.2\x10", 6), true, "2.2.0.0"},
        {QByteArray("\x0A\x07" "2.2.1.5\x10\x01", 10), true, "2.2.1.5"},
        {QByteArray("\x0A\x00\x10", 3), true, "0.0.0.0"},       // an empty text: the null version
        {QByteArray("\x0A\x03" "2.2", 5), false, "0.0.0.0"},     // no byte after the field
        {QByteArray("\x0A\x03" "2.", 4), false, "0.0.0.0"},      // cut short
        {QByteArray("\x0A\x80" "2.2\x10", 6), false, "0.0.0.0"}, // a length of 128 or more
        {QByteArray("\x12\x03" "2.2\x10", 6), false, "0.0.0.0"}, // not field 1
        {QByteArray("\x0A\x01", 2), false, "0.0.0.0"},
        {QByteArray(), false, "0.0.0.0"},
    };
    for (const ProbeBody& item: cases)
    {
        SCOPED_TRACE(item.body.toHex().toStdString());
        WmSoftwareVersion version;
        EXPECT_EQ(item.read, parseOldECConnectionInfo(item.body, &version));
        EXPECT_EQ(item.version, version.toString());
    }
}

} // namespace
} // namespace ec2
