// The decoding and dispatch by command of one serialized transaction: the envelope is
// read in the peer's format (UBJSON or JSON), the command chooses the record type of the
// params through the command-params table, and the typed WmTransaction<T> is handed to a
// bound function. The live reception binds the receive rules of the message bus; the
// replay of a sync answer binds a send to the asking transport, with a fast function that
// sends stored UBJSON bytes unchanged. Stateless function templates; any thread (the bus
// in its thread; a client's change is decoded in its user's turn on the client change
// runner's threads).
#pragma once

#include "transaction/command_params.h"
#include "transaction/transaction.h"
#include "transaction/ubjson_transaction_serializer.h"

#include "common/encoding/wm_json.h"
#include "common/encoding/wm_serialization_format.h"

#include <QtCore/QByteArray>
#include <QtCore/QDebug>
#include <QtCore/QJsonObject>

#include <functional>

namespace ec2 {

using FastFunctionType = std::function<bool(Wm::SerializationFormat, const QByteArray&)>;

namespace dispatch {

// Commands of the params table that peers never deliver (queries, lists a server splits
// before sending): they have no arm.
inline bool hasDeliveryArm(ApiCommand::Value command)
{
    switch (command)
    {
        case ApiCommand::setResourceParams:
        case ApiCommand::removeResourceParams:
        case ApiCommand::removeResources:
        case ApiCommand::getCameraHistoryItems:
        case ApiCommand::getCamerasEx:
        case ApiCommand::saveStorages:
        case ApiCommand::removeStorages:
        case ApiCommand::getStreamHubsEx:
        case ApiCommand::getUsers:
        case ApiCommand::getLayouts:
        case ApiCommand::resetBusinessRules:
            return false;
        default:
            return true;
    }
}

inline void warnNotDeliverable(ApiCommand::Value command)
{
    qWarning() << "Transaction type " << int(command) << " is not implemented for delivery! Implement me!";
}

inline void warnUndecodable(ApiCommand::Value command)
{
    qWarning() << "Can't deserialize transaction " << ApiCommand::toString(command);
}

template<class T, class Function>
bool handleTransactionParams(const QByteArray& data, WmUbjsonReader<QByteArray>* reader,
    const WmAbstractTransaction& envelope, Function function, const FastFunctionType& fastFunction)
{
    if (fastFunction && fastFunction(Wm::SerializationFormat::ubjson, data))
        return true;
    WmTransaction<T> tran;
    static_cast<WmAbstractTransaction&>(tran) = envelope;
    if (!WmUbjson::read(reader, &tran.params))
    {
        warnUndecodable(envelope.command);
        return false;
    }
    if (!envelope.persistentInfo.isNull())
    {
        if (WmUbjsonTransactionSerializer* serializer = WmUbjsonTransactionSerializer::instance())
            serializer->addToCache(envelope.persistentInfo, envelope.command, data);
    }
    function(tran);
    return true;
}

template<class T, class Function>
bool handleTransactionParams(const QByteArray& data, const QJsonObject* tranObject,
    const WmAbstractTransaction& envelope, Function function, const FastFunctionType& fastFunction)
{
    if (fastFunction && fastFunction(Wm::SerializationFormat::json, data))
        return true;
    WmTransaction<T> tran;
    static_cast<WmAbstractTransaction&>(tran) = envelope;
    if (!QJson::deserialize(tranObject->value(QStringLiteral("params")), &tran.params))
    {
        warnUndecodable(envelope.command);
        return false;
    }
    function(tran);
    return true;
}

} // namespace dispatch

// The command switch over a decoded envelope; `support` is the UBJSON reader after the
// envelope or the "tran" object of a JSON transaction.
template<class Support, class Function>
bool handleTransaction2(const WmAbstractTransaction& envelope, Support support, const QByteArray& data,
    const Function& function, const FastFunctionType& fastFunction)
{
    if (envelope.command == ApiCommand::restoreDatabase)
    {
        // The notice of a restore made elsewhere: the envelope says who and when; an image
        // it may carry is never read.
        WmTransaction<ApiDatabaseDumpData> notice;
        static_cast<WmAbstractTransaction&>(notice) = envelope;
        function(notice);
        return true;
    }
    if (!dispatch::hasDeliveryArm(envelope.command))
    {
        dispatch::warnNotDeliverable(envelope.command);
        return false;
    }
    bool result = false;
    const bool known = visitCommandParams(envelope.command,
        [&](auto tag)
        {
            using Params = typename decltype(tag)::type;
            result = dispatch::handleTransactionParams<Params>(data, support, envelope, function, fastFunction);
        });
    if (!known)
        dispatch::warnNotDeliverable(envelope.command);
    return known && result;
}

// The envelope of a UBJSON transaction alone, its params not read: a look at the command
// that costs nothing beside the whole decoding. False for any other format (a JSON
// transaction is parsed whole or not at all) and for an envelope that does not decode.
inline bool readEnvelope(Wm::SerializationFormat format, const QByteArray& data, WmAbstractTransaction* envelope)
{
    if (format != Wm::SerializationFormat::ubjson)
        return false;
    WmUbjsonReader<QByteArray> reader(&data);
    return WmSerialization::deserialize(&reader, envelope);
}

// One received (or stored) transaction: false when the format is unknown, the envelope
// or params do not decode, or the command has no arm.
template<class Function>
bool handleTransaction(Wm::SerializationFormat format, const QByteArray& data, const Function& function,
    const FastFunctionType& fastFunction)
{
    WmAbstractTransaction envelope;
    envelope.deliveryInfo = tdiRemotePeer;
    if (format == Wm::SerializationFormat::ubjson)
    {
        WmUbjsonReader<QByteArray> reader(&data);
        if (!WmSerialization::deserialize(&reader, &envelope))
        {
            qWarning() << QStringLiteral("Ignore bad transaction data. size=%1.").arg(data.size());
            return false;
        }
        return handleTransaction2(envelope, &reader, data, function, fastFunction);
    }
    if (format == Wm::SerializationFormat::json)
    {
        QJsonValue json;
        if (!QJson::parse(data, &json) || !json.isObject())
            return false;
        const QJsonObject tranObject = json.toObject().value(QStringLiteral("tran")).toObject();
        if (!QJson::deserialize(QJsonValue(tranObject), &envelope))
            return false;
        envelope.deliveryInfo = tdiRemotePeer;
        return handleTransaction2(envelope, &tranObject, data, function, fastFunction);
    }
    return false;
}

} // namespace ec2
