// The server's own record at start: saved when the database lacks it or holds another,
// left alone when it says all; a stored key is kept, a missing one made at random.
#include "streamhub_core/own_server_record.h"

#include <gtest/gtest.h>

#include <QtCore/QRegularExpression>
#include <QtCore/QSet>

#include <functional>

namespace test {
namespace {

using ec2::ApiStreamHubData;
using streamhub::OwnServerIdentity;

OwnServerIdentity identity()
{
    OwnServerIdentity result;
    result.id = WmUuid::fromString(QStringLiteral("{6b0c5e52-3c1f-4d0e-9a55-0e6f0d3b1a01}"));
    result.typeId = WmUuid::fromString(QStringLiteral("{be5d1ee0-b92c-3b34-86d9-bca2dab7826f}"));
    result.name = QStringLiteral("host-1");
    result.url = QStringLiteral("http://127.0.0.1:7001");
    result.systemName = QStringLiteral("site");
    result.version = QStringLiteral("2.3.0.0");
    return result;
}

// What a previous start saved: the identity with a key, and fields the server does not own.
ApiStreamHubData storedRecord()
{
    const OwnServerIdentity own = identity();
    ApiStreamHubData record;
    record.id = own.id;
    record.typeId = own.typeId;
    record.name = own.name;
    record.url = own.url;
    record.apiUrl = own.url;
    record.systemName = own.systemName;
    record.version = own.version;
    record.authKey = QStringLiteral("stored-key");
    record.networkAddresses = QStringLiteral("10.0.0.1");
    record.systemInfo = QStringLiteral("linux x64");
    record.flags = 2;
    return record;
}

void expectSaysIdentity(const ApiStreamHubData& record, const OwnServerIdentity& own)
{
    EXPECT_EQ(own.id, record.id);
    EXPECT_EQ(own.typeId, record.typeId);
    EXPECT_EQ(own.name, record.name);
    EXPECT_EQ(own.url, record.url);
    EXPECT_EQ(own.url, record.apiUrl);
    EXPECT_EQ(own.systemName, record.systemName);
    EXPECT_EQ(own.version, record.version);
}

bool isNewKey(const QString& key)
{
    // 256 bits as hex digits.
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    return hex.match(key).hasMatch();
}

TEST(OwnServerRecord, aDatabaseWithoutTheRecordGetsItWithANewKey)
{
    const auto record = streamhub::ownRecordToSave(nullptr, identity());
    ASSERT_TRUE(record);
    expectSaysIdentity(*record, identity());
    EXPECT_TRUE(isNewKey(record->authKey)) << record->authKey.toStdString();
}

TEST(OwnServerRecord, aRecordThatSaysAllIsNotSavedAgain)
{
    const ApiStreamHubData stored = storedRecord();
    EXPECT_FALSE(streamhub::ownRecordToSave(&stored, identity()));

    // A database without a server type: the stored type is no reason to save.
    OwnServerIdentity untyped = identity();
    untyped.typeId = WmUuid();
    EXPECT_FALSE(streamhub::ownRecordToSave(&stored, untyped));
}

TEST(OwnServerRecord, anotherRecordIsSavedKeepingTheKeyAndWhatTheServerDoesNotSay)
{
    struct Case
    {
        const char* what;
        std::function<void(ApiStreamHubData*)> change;
    };
    const Case cases[] = {
        {"another URL (a restart on another port)", [](ApiStreamHubData* r) { r->url = QStringLiteral("http://127.0.0.1:1"); }},
        {"another API URL", [](ApiStreamHubData* r) { r->apiUrl = QString(); }},
        {"another name", [](ApiStreamHubData* r) { r->name = QStringLiteral("renamed"); }},
        {"another system name", [](ApiStreamHubData* r) { r->systemName = QStringLiteral("other"); }},
        {"another version", [](ApiStreamHubData* r) { r->version = QStringLiteral("2.2.0.0"); }},
        {"another type", [](ApiStreamHubData* r) { r->typeId = WmUuid(); }},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.what);
        ApiStreamHubData stored = storedRecord();
        c.change(&stored);
        const auto record = streamhub::ownRecordToSave(&stored, identity());
        ASSERT_TRUE(record);
        expectSaysIdentity(*record, identity());
        EXPECT_EQ(QStringLiteral("stored-key"), record->authKey);
        EXPECT_EQ(QStringLiteral("10.0.0.1"), record->networkAddresses);
        EXPECT_EQ(QStringLiteral("linux x64"), record->systemInfo);
        EXPECT_EQ(2, record->flags);
    }
}

TEST(OwnServerRecord, aStoredRecordWithoutAKeyGetsANewOne)
{
    // Saved through REST without a key, say: nobody could log in as this server.
    ApiStreamHubData stored = storedRecord();
    stored.authKey.clear();
    const auto record = streamhub::ownRecordToSave(&stored, identity());
    ASSERT_TRUE(record);
    EXPECT_TRUE(isNewKey(record->authKey));
    EXPECT_EQ(QStringLiteral("10.0.0.1"), record->networkAddresses);
}

TEST(OwnServerRecord, newKeysAreNotRepeated)
{
    QSet<QString> keys;
    for (int i = 0; i < 64; ++i)
    {
        const QString key = streamhub::generateServerAuthKey();
        ASSERT_TRUE(isNewKey(key));
        keys.insert(key);
    }
    EXPECT_EQ(64, keys.size());
}

// Servers of one machine are told apart by the port they listen on.
TEST(OwnServerRecord, theDefaultNameIsTheHostAndThePort)
{
    const QString onPort = streamhub::defaultServerName(7001);
    EXPECT_TRUE(onPort.endsWith(QLatin1String(":7001"))) << onPort.toStdString();
    EXPECT_FALSE(onPort.startsWith(QLatin1Char(':')));
    EXPECT_EQ(onPort.chopped(5), streamhub::defaultServerName(0));
}

} // namespace
} // namespace test
