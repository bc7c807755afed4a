/*
 * Turns command codes into names and back, sorts them into system and persistent ones, makes
 * request ids and gives a new envelope the local module's id as its peer. The rest encodes: the
 * serialization entry points assert their pointer and pass the envelope to the UBJSON codec, and
 * serializedWithParams joins a freshly written envelope to params encoded earlier. The one
 * variable shared between calls is the atomic id counter.
 */
#include "transaction.h"

#include "common/identity/wm_common_module.h"

#include <atomic>

namespace ec2 {

namespace ApiCommand {

QString toString(Value value)
{
    for (const NameEntry& entry: COMMAND_NAMES)
    {
        if (entry.code == value)
            return QString::fromLatin1(entry.name);
    }
    // The table has gaps, so a code can lack a name: 207 gives "unknown 207". fromString does not
    // read that form back; it returns NotDefined.
    return QStringLiteral("unknown ") + QString::number(qint32(value));
}

Value fromString(const QString& name)
{
    const QByteArray utf8 = name.toUtf8();
    for (const NameEntry& entry: COMMAND_NAMES)
    {
        if (utf8 == entry.name)
            return Value(entry.code);
    }
    return NotDefined;
}

bool isSystem(Value value)
{
    switch (value)
    {
        case tranSyncRequest: case tranSyncResponse: case lockRequest: case lockResponse:
        case unlockRequest: case peerAliveInfo: case tranSyncDone:
        case openReverseConnection:
        case uploadUpdate: case uploadUpdateResponce: case installUpdate:
        case broadcastPeerSystemTime:
        case runtimeInfoChanged:
            return true;
        default:
            return false;
    }
}

bool isPersistent(Value value)
{
    // A command missing from this list falls to the default, so a new one is not persistent until
    // it is added here. No command is both persistent and system.
    switch (value)
    {
        case saveResource: case removeResource: case setResourceStatus: case setResourceParams:
        case setResourceParam: case removeResourceParam: case removeResourceParams: case removeResources:
        case saveCamera: case saveCameras: case removeCamera: case addCameraHistoryItem:
        case addCameraBookmarkTags: case removeCameraBookmarkTags: case removeCameraHistoryItem:
        case saveCameraUserAttributes: case saveCameraUserAttributesList:
        case saveStreamHub: case removeStreamHub: case saveServerUserAttributes:
        case saveServerUserAttributesList: case saveStorage: case saveStorages: case removeStorage:
        case removeStorages:
        case saveUser: case removeUser:
        case saveLayout: case saveLayouts: case removeLayout:
        case saveVideowall: case removeVideowall:
        case saveBusinessRule: case removeBusinessRule: case resetBusinessRules:
        case addStoredFile: case updateStoredFile: case removeStoredFile:
        case addDiscoveryInformation: case removeDiscoveryInformation: case getDiscoveryData:
        case saveClientInfo:
        case restoreDatabase:
            return true;
        default:
            return false;
    }
}

} // namespace ApiCommand

namespace {

std::atomic<quint32> requestIdCounter{0};

} // namespace

// fetch_add returns the count before the step, so the first id is 0 + 1 = 1. After 2^32 calls the
// ids repeat, and 0 is among them.
qint32 generateRequestID()
{
    // Unsigned arithmetic: the counter wraps from 2^31-1 to -2^31 without overflow.
    return qint32(requestIdCounter.fetch_add(1) + 1u);
}

// The common module must exist before either constructor runs, since its instance is dereferenced
// here.
WmAbstractTransaction::WmAbstractTransaction():
    peerID(WmCommonModule::instance()->moduleGUID())
{
}

WmAbstractTransaction::WmAbstractTransaction(ApiCommand::Value command):
    command(command),
    peerID(WmCommonModule::instance()->moduleGUID())
{
}

QString WmAbstractTransaction::toString() const
{
    // Each arg call fills the lowest marker left, so the calls must keep the order of the text;
    // the two-string call fills %3 and %4 together.
    return QStringLiteral("command=%1 time=%2 peer=%3 dbId=%4 dbSeq=%5")
        .arg(ApiCommand::toString(command))
        .arg(persistentInfo.timestamp)
        .arg(peerID.toString(), persistentInfo.dbID.toString())
        .arg(persistentInfo.sequence);
}

} // namespace ec2

namespace WmUbjson {

namespace {
constexpr int kEnvelopeBytes = 68; // command, peer id, stamp and local flag
} // namespace

QByteArray serializedWithParams(const ec2::WmAbstractTransaction& envelope, const QByteArray& encodedParams)
{
    QByteArray bytes;
    bytes.reserve(kEnvelopeBytes + encodedParams.size());
    {
        Writer writer(&bytes); // the envelope is in the array once the writer is gone
        write(&writer, envelope);
    }
    // The params must start right behind the envelope, where the reader continues.
    bytes.append(encodedParams);
    return bytes;
}

} // namespace WmUbjson

namespace WmSerialization {

void serialize(const ec2::WmAbstractTransaction& tran, WmUbjsonWriter<QByteArray>* writer)
{
    WM_ASSERT(writer);
    WmUbjson::write(writer, tran);
}

bool deserialize(WmUbjsonReader<QByteArray>* reader, ec2::WmAbstractTransaction* tran)
{
    WM_ASSERT(reader);
    return WmUbjson::read(reader, tran);
}

} // namespace WmSerialization
