// The transaction subsystem (src/transaction): the envelope of a change, the one table from
// command to record type, the per-hop transport header, and their UBJSON and JSON codecs.
// Whatever moves or stores changes uses it; it uses only the platform.
//
// Transactions: the command codes, the envelope every subsystem handles without knowing
// the record type (WmAbstractTransaction), the typed transaction WmTransaction<T>, the
// transaction-log listing row ApiTransactionData, and their encodings. The envelope's
// fields are declared once and drive the UBJSON, JSON, CSV and XML forms; the special
// forms (the command as a decimal JSON string, a whole transaction as envelope followed
// by params) are Codec specialisations. Value types; any thread. generateRequestID is
// one atomic step.
#pragma once

#include "common/api/api_data.h"
#include "common/encoding/wm_csv.h"
#include "common/encoding/wm_fields.h"
#include "common/encoding/wm_json.h"
#include "common/encoding/wm_ubjson_serialization.h"
#include "common/identity/wm_uuid.h"
#include "common/encoding/wm_xml.h"

#include <QtCore/QString>

#include <memory>
#include <vector>

namespace ec2 {

// Every command: name and code. The names are the REST path segments and the log texts.
#define EC2_API_COMMANDS(X) \
    X(tranSyncRequest, 1) X(tranSyncResponse, 2) X(lockRequest, 3) X(lockResponse, 4) \
    X(unlockRequest, 5) X(peerAliveInfo, 6) X(tranSyncDone, 7) \
    X(testConnection, 100) X(connect, 101) X(openReverseConnection, 102) \
    X(saveResource, 200) X(removeResource, 201) X(setResourceStatus, 202) \
    X(getResourceParams, 203) X(setResourceParams, 204) X(getResourceTypes, 205) \
    X(getFullInfo, 206) X(setResourceParam, 208) X(removeResourceParam, 209) \
    X(removeResourceParams, 210) X(getStatusList, 211) X(removeResources, 212) \
    X(getCameras, 300) X(saveCamera, 301) X(saveCameras, 302) X(removeCamera, 303) \
    X(getCameraHistoryItems, 304) X(addCameraHistoryItem, 305) X(addCameraBookmarkTags, 306) \
    X(getCameraBookmarkTags, 307) X(removeCameraBookmarkTags, 308) X(removeCameraHistoryItem, 309) \
    X(saveCameraUserAttributes, 310) X(saveCameraUserAttributesList, 311) \
    X(getCameraUserAttributes, 312) X(getCamerasEx, 313) \
    X(getStreamHubs, 400) X(saveStreamHub, 401) X(removeStreamHub, 402) \
    X(saveServerUserAttributes, 403) X(saveServerUserAttributesList, 404) \
    X(getServerUserAttributes, 405) X(saveStorage, 407) X(saveStorages, 408) \
    X(removeStorage, 409) X(removeStorages, 410) X(getStreamHubsEx, 411) X(getStorages, 412) \
    X(getUsers, 500) X(saveUser, 501) X(removeUser, 502) \
    X(getLayouts, 600) X(saveLayout, 601) X(saveLayouts, 602) X(removeLayout, 603) \
    X(getVideowalls, 700) X(saveVideowall, 701) X(removeVideowall, 702) X(videowallControl, 703) \
    X(getBusinessRules, 800) X(saveBusinessRule, 801) X(removeBusinessRule, 802) \
    X(resetBusinessRules, 803) X(broadcastBusinessAction, 804) X(execBusinessAction, 805) \
    X(listDirectory, 900) X(getStoredFile, 901) X(addStoredFile, 902) X(updateStoredFile, 903) \
    X(removeStoredFile, 904) X(getStoredFiles, 905) \
    X(testEmailSettings, 1100) X(sendEmail, 1101) \
    X(uploadUpdate, 1200) X(uploadUpdateResponce, 1201) X(installUpdate, 1202) \
    X(moduleInfo, 1301) X(moduleInfoList, 1302) \
    X(discoverPeer, 1401) X(addDiscoveryInformation, 1402) X(removeDiscoveryInformation, 1403) \
    X(getDiscoveryData, 1404) \
    X(forcePrimaryTimeServer, 2001) X(broadcastPeerSystemTime, 2002) X(getCurrentTime, 2003) \
    X(changeSystemName, 2004) X(getKnownPeersSystemTime, 2005) X(getSettings, 2007) \
    X(getClientInfos, 4001) X(saveClientInfo, 4002) \
    X(getStatisticsReport, 5001) X(triggerStatisticsReport, 5002) \
    X(runtimeInfoChanged, 9004) X(dumpDatabase, 9005) X(restoreDatabase, 9006) \
    X(updatePersistentSequence, 9009) X(dumpDatabaseToFile, 9010) \
    X(getTransactionLog, 10000)

namespace ApiCommand {

#define EC2_API_COMMAND_ENUMERATOR(name, code) name = code,
// Stored and transmitted as a signed 32-bit integer; 0 names no command.
enum Value: qint32
{
    NotDefined = 0,
    EC2_API_COMMANDS(EC2_API_COMMAND_ENUMERATOR)
};
#undef EC2_API_COMMAND_ENUMERATOR

struct NameEntry
{
    qint32 code;
    const char* name;
};

#define EC2_API_COMMAND_NAME_ENTRY(name, code) {code, #name},
// The one table of names, read only by toString and fromString.
inline constexpr NameEntry COMMAND_NAMES[] = { EC2_API_COMMANDS(EC2_API_COMMAND_NAME_ENTRY) };
#undef EC2_API_COMMAND_NAME_ENTRY

// The name, or "unknown " and the decimal code for a code without a name.
QString toString(Value value);
// The code of the name (exact, case-sensitive), 0 for any other text.
Value fromString(const QString& name);
// Passed by a transport whatever its sync state.
bool isSystem(Value value);
// Applied to a database and kept in the transaction log.
bool isPersistent(Value value);

} // namespace ApiCommand

// Request ids of the asynchronous API: 1, 2, 3... per process, wrapping at 2^31.
qint32 generateRequestID();

// How a transaction entered this process; copied with the envelope, never encoded.
enum WmTranDeliveryInformation: qint32
{
    tdiLocal = 0,      // made in this process
    tdiRemotePeer = 1, // decoded from a peer's transport
    tdiRestUpdate = 2, // decoded from a REST update request
};

// The user whose change a transaction is, set where a user's change enters this server
// (a REST update, a client's connection): the bounds on what one user stores are checked
// against it where the change is applied. Shared by the copies of one change (the items
// of a list too), so that the reason of a refusal there reaches where the change entered:
// `refusal` is written while the change is applied and read once it has been answered.
struct WmChangeAuthor
{
    WmUuid userId;
    bool isAdmin = false;
    QString refusal;
};

struct WmAbstractTransaction
{
    // The transaction log's stamp; filled once, then travels unchanged.
    struct PersistentInfo
    {
        bool isNull() const { return dbID.isNull(); }
        // Whether the stamp names one transaction only: a logged one has its database's
        // sequence. Transactions that are not logged (sequence 0) may share a stamp, since
        // stamps repeat within a millisecond.
        bool namesOneTransaction() const { return !dbID.isNull() && sequence > 0; }

        WmUuid dbID;
        qint32 sequence = 0;
        qint64 timestamp = 0;
    };

    // peerID is the local module id.
    WmAbstractTransaction();
    explicit WmAbstractTransaction(ApiCommand::Value command);

    // "command=%1 time=%2 peer=%3 dbId=%4 dbSeq=%5", the text of every transaction log line.
    QString toString() const;

    ApiCommand::Value command = ApiCommand::NotDefined;
    WmUuid peerID;
    PersistentInfo persistentInfo;
    WmTranDeliveryInformation deliveryInfo = tdiLocal;
    bool isLocal = false;
    // Null but for a user's change made here (see WmChangeAuthor); never encoded.
    std::shared_ptr<WmChangeAuthor> author;
};

WM_DECLARE_FIELDS(WmAbstractTransaction::PersistentInfo, (dbID)(sequence)(timestamp))
// deliveryInfo and author are no fields: no encoding carries them and equality ignores them.
WM_DECLARE_FIELDS(WmAbstractTransaction, (command)(peerID)(persistentInfo)(isLocal))

// An envelope followed by params: one record or a list (std::vector) of records.
template<class T>
struct WmTransaction: WmAbstractTransaction
{
    using ParamsType = T;

    WmTransaction() = default;
    explicit WmTransaction(ApiCommand::Value command): WmAbstractTransaction(command) {}
    WmTransaction(ApiCommand::Value command, const T& params): WmAbstractTransaction(command), params(params) {}
    // Reception: the decoded envelope (all five fields) with default params.
    explicit WmTransaction(const WmAbstractTransaction& envelope): WmAbstractTransaction(envelope) {}

    T params{};
};

// A whole transaction is not an array of fields: its encodings are the Codecs below.
template<class T, class Visitor> void wmForEachField(WmTransaction<T>&, Visitor&&) = delete;
template<class T, class Visitor> void wmForEachField(const WmTransaction<T>&, Visitor&&) = delete;

template<class T>
bool operator==(const WmTransaction<T>& a, const WmTransaction<T>& b)
{
    return static_cast<const WmAbstractTransaction&>(a) == static_cast<const WmAbstractTransaction&>(b)
        && a.params == b.params;
}
template<class T>
bool operator!=(const WmTransaction<T>& a, const WmTransaction<T>& b) { return !(a == b); }

// One row of the transaction-log listing: the object hash and the logged envelope.
struct ApiTransactionData: ApiData
{
    WmUuid tranGuid;
    WmAbstractTransaction tran;
};
WM_DECLARE_FIELDS_DERIVED(ApiTransactionData, ApiData, (tranGuid)(tran))
using ApiTransactionDataList = std::vector<ApiTransactionData>;

} // namespace ec2

template<> struct WmJsonRequiredFields<ec2::WmAbstractTransaction>: std::true_type {};
template<> struct WmJsonRequiredFields<ec2::WmAbstractTransaction::PersistentInfo>: std::true_type {};
template<> struct WmJsonRequiredFields<ec2::ApiTransactionData>: std::true_type {};

namespace QJson {

// A command code is a JSON string of its decimal digits; a reader also takes an in-range
// number (truncated). Null, booleans, names and anything else are refused.
template<> struct Codec<ec2::ApiCommand::Value>
{
    static void write(WmJsonContext*, ec2::ApiCommand::Value v, QJsonValue* out) { *out = QString::number(qint32(v)); }
    static bool read(WmJsonContext*, const QJsonValue& in, ec2::ApiCommand::Value* v)
    {
        qint32 value = 0;
        if (!readInt32OrString(in, &value))
            return false;
        *v = ec2::ApiCommand::Value(value);
        return true;
    }
};

// The envelope object with one more member, "params"; reading requires it.
template<class T> struct Codec<ec2::WmTransaction<T>>
{
    static void write(WmJsonContext* ctx, const ec2::WmTransaction<T>& tran, QJsonValue* out)
    {
        QJsonValue envelope;
        QJson::write(ctx, static_cast<const ec2::WmAbstractTransaction&>(tran), &envelope);
        QJsonObject object = envelope.toObject();
        QJson::serialize(ctx, tran.params, QStringLiteral("params"), &object);
        *out = object;
    }

    static bool read(WmJsonContext* ctx, const QJsonValue& in, ec2::WmTransaction<T>* tran)
    {
        return QJson::read(ctx, in, static_cast<ec2::WmAbstractTransaction*>(tran))
            && QJson::deserialize(ctx, in.toObject(), QStringLiteral("params"), &tran->params);
    }
};

} // namespace QJson

namespace WmJsonText {

template<> struct Codec<ec2::ApiCommand::Value>
{
    static void write(WmJsonWriter* w, ec2::ApiCommand::Value v) { w->writeQuotedInt(qint32(v)); }
};

// The envelope's members and "params", in one key order.
template<class T> struct Codec<ec2::WmTransaction<T>>
{
    static void write(WmJsonWriter* w, const ec2::WmTransaction<T>& tran)
    {
        MemberList members;
        collectFields(static_cast<const ec2::WmAbstractTransaction&>(tran), &members);
        members.add("params", tran.params);
        writeObject<ec2::WmTransaction<T>>(w, members);
    }
};

} // namespace WmJsonText

namespace WmUbjson {

// The 68 envelope bytes immediately followed by the params; no container around them.
template<class T> struct Codec<ec2::WmTransaction<T>>
{
    static void write(Writer* w, const ec2::WmTransaction<T>& tran)
    {
        WmUbjson::write(w, static_cast<const ec2::WmAbstractTransaction&>(tran));
        WmUbjson::write(w, tran.params);
    }

    static bool read(Reader* r, ec2::WmTransaction<T>* tran)
    {
        return WmUbjson::read(r, static_cast<ec2::WmAbstractTransaction*>(tran))
            && WmUbjson::read(r, &tran->params);
    }
};

// The bytes of a whole transaction from its envelope and its params encoded apart
// (serialized(params)): the same as serialized() of the transaction, so that the params of
// an update can be encoded before it waits for its turn to be stamped.
QByteArray serializedWithParams(const ec2::WmAbstractTransaction& envelope, const QByteArray& encodedParams);

// A whole transaction decoded from a new default transaction: fields that the bytes leave
// out keep the defaults of a new envelope. On failure the caller's default comes back
// untouched and *ok (when given) is false. Bytes after the params are not looked at.
template<class T>
ec2::WmTransaction<T> deserialized(const QByteArray& data, const ec2::WmTransaction<T>& defaultValue,
    bool* ok = nullptr)
{
    ec2::WmTransaction<T> result;
    Reader reader(&data);
    const bool success = read(&reader, &result);
    if (ok)
        *ok = success;
    if (!success)
        return defaultValue;
    return result; // moved, not copied
}

} // namespace WmUbjson

// Entry points of the generic serialization layer for envelopes and transactions; the
// reader stops at the first byte after the value (after an envelope: where params begin).
namespace WmSerialization {

void serialize(const ec2::WmAbstractTransaction& tran, WmUbjsonWriter<QByteArray>* writer);
bool deserialize(WmUbjsonReader<QByteArray>* reader, ec2::WmAbstractTransaction* tran);

template<class T>
void serialize(const ec2::WmTransaction<T>& tran, WmUbjsonWriter<QByteArray>* writer)
{
    WM_ASSERT(writer);
    WmUbjson::write(writer, tran);
}

template<class T>
bool deserialize(WmUbjsonReader<QByteArray>* reader, ec2::WmTransaction<T>* tran)
{
    WM_ASSERT(reader);
    return WmUbjson::read(reader, tran);
}

} // namespace WmSerialization
