/*
 * Pins which params type belongs to which command code. The lookup by code, visitCommandParams, is
 * checked against a hand-written list, and the table walk, forEachCommandParams, is checked
 * against that lookup and the command names. The last test then sends a transaction of each table
 * entry through UBJSON and JSON and back. Types are compared at run time as std::type_index, where
 * void stands for a command that has no params.
 */
#include "transaction/command_params.h"
#include "transaction/json_transaction_serializer.h"
#include "transaction/ubjson_transaction_serializer.h"
#include "transaction_fixtures.h"

#include <gtest/gtest.h>

#include <typeindex>

using namespace ec2;

namespace {

template<class T>
std::type_index typeOf() { return std::type_index(typeid(T)); }

// The functor form: a template call operator without arguments.
struct TypeRecorder
{
    // Params cannot be deduced because the operator takes no arguments, so the visitor has to name
    // the type explicitly in the call.
    template<class Params>
    void operator()() { type = typeOf<Params>(); }

    // Stays void when the operator is not called, which is how a command without params shows up
    // in the comparison.
    std::type_index type = typeOf<void>();
};

std::type_index paramsType(ApiCommand::Value command)
{
    std::type_index type = typeOf<void>();
    // The generic lambda receives a tag by value, so decltype(tag) is a plain class type and its
    // nested type is the params type. If the lambda is not called, the void set above is returned.
    visitCommandParams(command, [&](auto tag) { type = typeOf<typename decltype(tag)::type>(); });
    return type;
}

} // namespace

TEST(CommandParams, Dispatch)
{
    // Singular and plural commands stand side by side because they differ in type: removeResource
    // carries one ApiIdData, removeResources a vector of them.
    const struct { ApiCommand::Value command; std::type_index type; } cases[] = {
        {ApiCommand::tranSyncRequest, typeOf<ApiSyncRequestData>()},
        {ApiCommand::tranSyncResponse, typeOf<WmTranStateResponse>()},
        {ApiCommand::unlockRequest, typeOf<ApiLockData>()},
        {ApiCommand::removeResource, typeOf<ApiIdData>()},
        {ApiCommand::forcePrimaryTimeServer, typeOf<ApiIdData>()},
        {ApiCommand::removeResources, typeOf<std::vector<ApiIdData>>()},
        {ApiCommand::removeStorages, typeOf<std::vector<ApiIdData>>()},
        {ApiCommand::setResourceParams, typeOf<std::vector<ApiResourceParamWithRefData>>()},
        {ApiCommand::setResourceParam, typeOf<ApiResourceParamWithRefData>()},
        {ApiCommand::saveCamera, typeOf<ApiCameraData>()},
        {ApiCommand::saveCameras, typeOf<std::vector<ApiCameraData>>()},
        {ApiCommand::getCameraHistoryItems, typeOf<std::vector<ApiCameraServerItemData>>()},
        {ApiCommand::removeCameraHistoryItem, typeOf<ApiCameraServerItemData>()},
        {ApiCommand::removeCameraBookmarkTags, typeOf<std::vector<ApiCameraBookmarkTagData>>()},
        {ApiCommand::getCamerasEx, typeOf<std::vector<ApiCameraDataEx>>()},
        {ApiCommand::getStreamHubsEx, typeOf<std::vector<ApiStreamHubDataEx>>()},
        {ApiCommand::getUsers, typeOf<std::vector<ApiUserData>>()},
        {ApiCommand::getLayouts, typeOf<std::vector<ApiLayoutData>>()},
        {ApiCommand::saveLayout, typeOf<ApiLayoutData>()},
        {ApiCommand::execBusinessAction, typeOf<ApiBusinessActionData>()},
        {ApiCommand::removeStoredFile, typeOf<ApiStoredFilePath>()},
        {ApiCommand::uploadUpdateResponce, typeOf<ApiUpdateUploadResponceData>()},
        {ApiCommand::moduleInfoList, typeOf<std::vector<ApiModuleData>>()},
        {ApiCommand::getDiscoveryData, typeOf<std::vector<ApiDiscoveryData>>()},
        {ApiCommand::broadcastPeerSystemTime, typeOf<ApiPeerSystemTimeData>()},
        {ApiCommand::getKnownPeersSystemTime, typeOf<std::vector<ApiPeerSystemTimeData>>()},
        {ApiCommand::runtimeInfoChanged, typeOf<ApiRuntimeData>()},
        {ApiCommand::updatePersistentSequence, typeOf<ApiUpdateSequenceData>()},
        // Commands without params.
        {ApiCommand::getCameras, typeOf<void>()},
        {ApiCommand::testConnection, typeOf<void>()},
        {ApiCommand::getCameraBookmarkTags, typeOf<void>()},
        {ApiCommand::getTransactionLog, typeOf<void>()},
        {ApiCommand::dumpDatabase, typeOf<void>()},
        {ApiCommand::NotDefined, typeOf<void>()},
        {ApiCommand::Value(207), typeOf<void>()},
    };
    for (const auto& c: cases)
    {
        EXPECT_EQ(paramsType(c.command), c.type) << ApiCommand::toString(c.command).toStdString();
        // A new recorder for each row, so that a type left by the previous command cannot pass for
        // the result of this one.
        TypeRecorder recorder;
        // The return value has to agree with the call: true for a command with params, false for
        // one whose expected type is void.
        EXPECT_EQ(visitCommandParams(c.command, recorder), c.type != typeOf<void>());
        EXPECT_EQ(recorder.type, c.type);
    }
}

TEST(CommandParams, EveryPersistentAndSystemCommandHasParams)
{
    int entries = 0;
    forEachCommandParams([&](ApiCommand::Value command, auto tag)
    {
        ++entries;
        EXPECT_FALSE(ApiCommand::toString(command).startsWith("unknown")) << command;
        // Walk and lookup must name the same type, so a code listed twice with different types
        // would fail here.
        EXPECT_EQ(paramsType(command), typeOf<typename decltype(tag)::type>());
    });
    // Counts visits, so adding or removing a table row means changing this number too.
    EXPECT_EQ(entries, 72);
    for (const auto& entry: ApiCommand::COMMAND_NAMES)
    {
        const auto command = ApiCommand::Value(entry.code);
        // The check runs one way: nothing is asserted here about commands outside both classes.
        if (ApiCommand::isPersistent(command) || ApiCommand::isSystem(command))
        {
            EXPECT_NE(paramsType(command), typeOf<void>()) << entry.name;
        }
    }
}

// Every params type of the table travels through both encodings and both serializers.
TEST(CommandParams, EveryEntryRoundTrips)
{
    WmUbjsonTransactionSerializer ubjson;
    WmJsonTransactionSerializer json;
    forEachCommandParams([&](ApiCommand::Value command, auto tag)
    {
        using Params = typename decltype(tag)::type;
        const std::string name = ApiCommand::toString(command).toStdString();
        WmTransaction<Params> tran(command);
        tran.persistentInfo = test::exampleEnvelope().persistentInfo;
        // The JSON serializer caches text by persistentInfo alone. With one shared stamp, the
        // second command would get the text of the first, so the command code serves as a
        // distinct, non-zero sequence.
        tran.persistentInfo.sequence = command;
        // Two default elements make the element encoding run as well; an empty list would exercise
        // just the container.
        if constexpr (wmIsList<Params>)
            tran.params.resize(2);

        bool ok = false;
        const QByteArray bytes = ubjson.serializedTransaction(tran);
        // The serializer must give the same bytes as encoding the transaction directly, so the
        // decoding below holds for both.
        EXPECT_EQ(bytes, WmUbjson::serialized(tran)) << name;
        EXPECT_EQ(WmUbjson::deserialized(bytes, WmTransaction<Params>(), &ok), tran) << name;
        EXPECT_TRUE(ok) << name;

        const QByteArray line = json.serializedTransaction(tran);
        QJsonValue value;
        // A failed ASSERT returns from the lambda alone: the rest of this entry is skipped and the
        // walk goes on with the next command.
        ASSERT_TRUE(QJson::parse(line, &value)) << name;
        WmTransaction<Params> back;
        // The line form wraps the transaction in an object under "tran", so that member is taken
        // out before reading.
        EXPECT_TRUE(QJson::deserialize(value.toObject().value(QStringLiteral("tran")), &back)) << name;
        EXPECT_EQ(back, tran) << name;
        EXPECT_FALSE(WmJsonTransactionSerializer::serializedTransactionWithHeader(tran, WmTransactionTransportHeader())
            .isEmpty()) << name;
    });
}
