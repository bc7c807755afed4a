// The decoding and dispatch by command of one received or stored transaction.
#include "bus/transaction_dispatch.h"

#include "transaction/ubjson_transaction_serializer.h"

#include "common/api/api_records.h"
#include "common/encoding/wm_json.h"

#include <gtest/gtest.h>

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <memory>

using namespace ec2;

namespace {

// What the bound function saw: the command and record type of each call.
struct Seen
{
    int calls = 0;
    ApiCommand::Value command = ApiCommand::NotDefined;
    WmTranDeliveryInformation deliveryInfo = tdiLocal;
    QString recordType;
    QString cameraName;
};

struct Recorder
{
    Seen* seen;

    template<class T>
    void operator()(const WmTransaction<T>& tran) const
    {
        ++seen->calls;
        seen->command = tran.command;
        seen->deliveryInfo = tran.deliveryInfo;
        seen->recordType = QLatin1String(typeid(T).name());
        if constexpr (std::is_same_v<T, ApiCameraData>)
            seen->cameraName = tran.params.name;
    }
};

WmTransaction<ApiCameraData> savedCamera(bool persistent)
{
    ApiCameraData camera;
    camera.id = WmUuid::createUuid();
    camera.name = QStringLiteral("hall");
    WmTransaction<ApiCameraData> tran(ApiCommand::saveCamera, camera);
    if (persistent)
    {
        tran.persistentInfo.dbID = WmUuid::createUuid();
        tran.persistentInfo.sequence = 7;
        tran.persistentInfo.timestamp = 1000;
    }
    return tran;
}

class DispatchTest: public ::testing::Test
{
protected:
    WmUbjsonTransactionSerializer m_serializer;
};

TEST_F(DispatchTest, aUbjsonChangeReachesTheBoundFunctionTypedAndIsCached)
{
    const auto tran = savedCamera(true);
    const QByteArray bytes = WmUbjson::serialized(tran);
    Seen seen;
    EXPECT_TRUE(handleTransaction(Wm::SerializationFormat::ubjson, bytes, Recorder{&seen}, FastFunctionType()));
    EXPECT_EQ(1, seen.calls);
    EXPECT_EQ(ApiCommand::saveCamera, seen.command);
    EXPECT_EQ(tdiRemotePeer, seen.deliveryInfo);
    EXPECT_EQ(QStringLiteral("hall"), seen.cameraName);
    // Later UBJSON encodings of this transaction reuse the received bytes.
    EXPECT_EQ(bytes, m_serializer.serializedTransaction(tran));
}

TEST_F(DispatchTest, theSameRecordTypeServesEveryCommandOfItsRow)
{
    struct Case
    {
        ApiCommand::Value command;
        QString recordType;
    };
    const Case cases[] = {
        {ApiCommand::lockRequest, QLatin1String(typeid(ApiLockData).name())},
        {ApiCommand::lockResponse, QLatin1String(typeid(ApiLockData).name())},
        {ApiCommand::unlockRequest, QLatin1String(typeid(ApiLockData).name())},
        {ApiCommand::setResourceParam, QLatin1String(typeid(ApiResourceParamWithRefData).name())},
        {ApiCommand::removeResourceParam, QLatin1String(typeid(ApiResourceParamWithRefData).name())},
    };
    for (const Case& item: cases)
    {
        Seen seen;
        QByteArray bytes;
        if (item.recordType == QLatin1String(typeid(ApiLockData).name()))
            bytes = WmUbjson::serialized(WmTransaction<ApiLockData>(item.command));
        else
            bytes = WmUbjson::serialized(WmTransaction<ApiResourceParamWithRefData>(item.command));
        EXPECT_TRUE(handleTransaction(Wm::SerializationFormat::ubjson, bytes, Recorder{&seen}, FastFunctionType()))
            << int(item.command);
        EXPECT_EQ(item.recordType, seen.recordType) << int(item.command);
    }
}

TEST_F(DispatchTest, refusalsAndShortcuts)
{
    const QByteArray camera = WmUbjson::serialized(savedCamera(false));
    QByteArray brokenParams = WmUbjson::serialized(WmAbstractTransaction(ApiCommand::saveCamera));
    brokenParams.append("\x01\x02", 2);
    QJsonValue cameraJson;
    QJson::serialize(savedCamera(false), &cameraJson);
    const QByteArray jsonCamera = QJsonDocument(QJsonObject{{QStringLiteral("tran"), cameraJson}}).toJson();
    struct Case
    {
        const char* name;
        Wm::SerializationFormat format;
        QByteArray bytes;
        bool fastAnswer;
        bool result;
        int boundCalls;
        int fastCalls;
    };
    const Case cases[] = {
        {"restoreDatabase is a notice: bound without reading its image", Wm::SerializationFormat::ubjson,
            WmUbjson::serialized(WmAbstractTransaction(ApiCommand::restoreDatabase)) + "not an image", true, true, 1, 0},
        {"a command without a delivery arm", Wm::SerializationFormat::ubjson,
            WmUbjson::serialized(WmAbstractTransaction(ApiCommand::setResourceParams)), true, false, 0, 0},
        {"a query command", Wm::SerializationFormat::ubjson,
            WmUbjson::serialized(WmAbstractTransaction(ApiCommand::getTransactionLog)), true, false, 0, 0},
        {"command 0", Wm::SerializationFormat::ubjson,
            WmUbjson::serialized(WmAbstractTransaction(ApiCommand::NotDefined)), true, false, 0, 0},
        {"a broken envelope", Wm::SerializationFormat::ubjson, QByteArray("\x5b\x55", 2), false, false, 0, 0},
        {"broken params", Wm::SerializationFormat::ubjson, brokenParams, false, false, 0, 1},
        {"a fast function that takes it", Wm::SerializationFormat::ubjson, camera, true, true, 0, 1},
        {"the fast function declines", Wm::SerializationFormat::ubjson, camera, false, true, 1, 1},
        {"JSON", Wm::SerializationFormat::json, jsonCamera, false, true, 1, 1},
        {"JSON that is an array", Wm::SerializationFormat::json, QByteArray("[]"), false, false, 0, 0},
        {"JSON without tran", Wm::SerializationFormat::json, QByteArray("{\"header\":{}}"), false, false, 0, 0},
        {"invalid JSON", Wm::SerializationFormat::json, QByteArray("{"), false, false, 0, 0},
        {"format 2", Wm::SerializationFormat(2), camera, false, false, 0, 0},
    };
    for (const Case& item: cases)
    {
        Seen seen;
        int fastCalls = 0;
        const FastFunctionType fast = [&](Wm::SerializationFormat, const QByteArray&)
            {
                ++fastCalls;
                return item.fastAnswer;
            };
        EXPECT_EQ(item.result, handleTransaction(item.format, item.bytes, Recorder{&seen}, fast)) << item.name;
        EXPECT_EQ(item.boundCalls, seen.calls) << item.name;
        EXPECT_EQ(item.fastCalls, fastCalls) << item.name;
    }
}

} // namespace
