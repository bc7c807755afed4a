/*
 * Tests that sendInitialFullInfo() delivers a system's data in transactions no larger than a given
 * size, in both encodings. system() builds the data, and Received stands in for the client: the
 * send callback hands it each transaction, and it notes the command, the encoded size and the
 * records learned. The test then compares what was learned with what was built, wherever the
 * sender chose to put it. Only a parameter too large to fit in a transaction of its own may be
 * missing.
 */
#include "bus/initial_data_parts.h"
#include "bus/transaction_dispatch.h"

#include "transaction/json_transaction_serializer.h"

#include <gtest/gtest.h>

#include <QtCore/QSet>

using namespace ec2;

namespace {

ApiFullInfoData system(int cameras, int params, int valueBytes)
{
    ApiFullInfoData info;
    ApiResourceTypeData type;
    type.id = WmUuid::createUuid();
    type.name = QStringLiteral("Camera");
    info.resourceTypes.push_back(type);
    for (int i = 0; i < cameras; ++i)
    {
        ApiCameraData camera;
        camera.id = WmUuid::createUuid();
        camera.typeId = type.id;
        camera.name = QStringLiteral("camera %1").arg(i);
        info.cameras.push_back(camera);
        ApiResourceStatusData status;
        status.id = camera.id;
        info.resourceStatuses.push_back(status);
    }
    for (int i = 0; i < params; ++i)
    {
        ApiResourceParamWithRefData param;
        // Parameters go round the cameras in turn: 200 of them over 20 cameras give ten each.
        // Without cameras a fresh id is used, which also avoids a modulo by zero.
        param.resourceId = info.cameras.empty() ? WmUuid::createUuid() : info.cameras[size_t(i) % info.cameras.size()].id;
        param.name = QStringLiteral("p%1").arg(i);
        param.value = QString(valueBytes, QLatin1Char('v'));
        info.resourceParams.push_back(param);
    }
    return info;
}

// What one client received: every transaction's encoded size and command, and the ids of
// the cameras and the names of the parameters it learned, from whichever transaction.
struct Received
{
    std::vector<std::pair<ApiCommand::Value, qint64>> transactions;
    QSet<WmUuid> cameras;
    QSet<WmUuid> statuses;
    QSet<QString> params;
    // A count and not a set, so the single type arriving twice would show as 2.
    int resourceTypes = 0;

    // Measures a transaction in the encoding under test, because the same records differ in size
    // between JSON and UBJSON.
    template<class T>
    qint64 encodedSize(const WmTransaction<T>& tran, Wm::SerializationFormat format)
    {
        return format == Wm::SerializationFormat::json ? WmJsonTransactionSerializer::lineForm(tran).size()
            : WmUbjson::serialized(tran).size();
    }

    // Instantiated for each transaction type the sender passes. The branches must be if constexpr,
    // since each reads members that the other types lack. A type without a branch is still listed
    // in transactions, but its records count as not received, so the totals would fail. The result
    // is true throughout, so the sender never sees a refused transaction here.
    template<class T>
    bool take(const WmTransaction<T>& tran, Wm::SerializationFormat format)
    {
        transactions.emplace_back(tran.command, encodedSize(tran, format));
        if constexpr (std::is_same_v<T, ApiFullInfoData>)
        {
            resourceTypes += int(tran.params.resourceTypes.size());
            for (const ApiCameraData& camera: tran.params.cameras)
                cameras.insert(camera.id);
            for (const ApiResourceStatusData& status: tran.params.resourceStatuses)
                statuses.insert(status.id);
            for (const ApiResourceParamWithRefData& param: tran.params.resourceParams)
                params.insert(param.name);
        }
        else if constexpr (std::is_same_v<T, ApiCameraDataList>)
        {
            for (const ApiCameraData& camera: tran.params)
                cameras.insert(camera.id);
        }
        else if constexpr (std::is_same_v<T, ApiResourceParamWithRefData>)
        {
            params.insert(tran.params.name);
        }
        else if constexpr (std::is_same_v<T, ApiResourceStatusData>)
        {
            statuses.insert(tran.params.id);
        }
        return true;
    }
};

} // namespace

TEST(InitialDataParts, EveryRecordReachesTheClientInTransactionsThatFit)
{
    // The bound of 256 * 1024 is 262144 bytes. In the second case 200 values of 2000 bytes come to
    // 400000, so they cannot all travel in the first transaction. In the last case one value is
    // 307200 bytes and fits in none; with the parameters left out the rest goes whole, hence split
    // is false.
    const struct
    {
        const char* what;
        int cameras;
        int params;
        int valueBytes;
        qint64 maxBytes;
        bool split;
    } cases[] = {
        {"a system that fits goes whole", 20, 20, 100, 1024 * 1024, false},
        {"parameters beyond the bound follow one by one", 20, 200, 2000, 256 * 1024, true},
        {"cameras beyond the bound follow as saveCameras", 3000, 0, 0, 256 * 1024, true},
        {"a parameter too large for any transaction alone is left out", 2, 3, 300 * 1024, 256 * 1024, false},
    };
    for (const Wm::SerializationFormat format: {Wm::SerializationFormat::ubjson, Wm::SerializationFormat::json})
    {
        for (const auto& c: cases)
        {
            SCOPED_TRACE(std::string(c.what) + (format == Wm::SerializationFormat::json ? " (json)" : " (ubjson)"));
            const ApiFullInfoData info = system(c.cameras, c.params, c.valueBytes);
            WmTransaction<ApiFullInfoData> fullInfo(ApiCommand::getFullInfo);
            fullInfo.params = info;
            Received received;
            // The callback is a generic lambda because the transactions differ in type.
            ASSERT_TRUE(sendInitialFullInfo(fullInfo, c.maxBytes, format,
                [&](const auto& tran) { return received.take(tran, format); }));

            ASSERT_FALSE(received.transactions.empty());
            // The full info comes first even when it is cut down, and the remaining records follow
            // it.
            EXPECT_EQ(ApiCommand::getFullInfo, received.transactions.front().first);
            EXPECT_EQ(!c.split, received.transactions.size() == 1);
            for (const auto& [command, bytes]: received.transactions)
            {
                EXPECT_LE(bytes, c.maxBytes) << ApiCommand::toString(command).toStdString();
                // A client takes it: a list command peers do not deliver would end its connection.
                EXPECT_TRUE(dispatch::hasDeliveryArm(command)) << ApiCommand::toString(command).toStdString();
            }
            EXPECT_EQ(1, received.resourceTypes);
            EXPECT_EQ(c.cameras, received.cameras.size());
            EXPECT_EQ(c.cameras, received.statuses.size());
            // Tells whether a single parameter can be sent at all. The margins are rough, but the
            // cases lie far from the edge: 2000 + 64 is well below 262144 - 65536 = 196608, and
            // 307200 + 64 is well above it, so there no parameter is expected.
            const bool fitting = c.valueBytes + 64 < c.maxBytes - 64 * 1024;
            EXPECT_EQ(fitting ? c.params : 0, received.params.size());
        }
    }
}
