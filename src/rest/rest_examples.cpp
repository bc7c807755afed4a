/*
 * Builds, for each REST command, one ready-to-send example request, plus the list of requests that
 * prepare an empty server for them. Two small helpers make the GET and POST requests; POST bodies
 * are JSON templates whose placeholders are filled with the fixed ids declared first. Those ids
 * tie the requests together: an object saved by a set-up request or one example is read, changed
 * or removed by another, so the requests depend on being run in order. Both public functions build
 * their data once, on the first call, and only read it afterwards.
 */
#include "rest_examples.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QStringList>

#include <map>

namespace ec2 {
namespace {

// The ids of every database's resource types (made from the types' names), and the fixed
// ids of the objects the examples make.
#define EXAMPLE_ID(name, text) const QString name = QStringLiteral(text);
// The macro supplies the semicolon, so the uses have none. The first six ids are resource types
// and must match the database; the rest are arbitrary but distinct. The two ending in ff belong to
// objects that the set-up creates only so that removeResource and removeResources have something
// to delete.
EXAMPLE_ID(kServerType, "{be5d1ee0-b92c-3b34-86d9-bca2dab7826f}")
EXAMPLE_ID(kCameraType, "{1b7181ce-0227-d3f7-9443-c86aab922d96}")
EXAMPLE_ID(kStorageType, "{f8544a40-880e-9442-b78a-9da6db6862b4}")
EXAMPLE_ID(kLayoutType, "{e02fdf56-e399-2d8f-731d-7a457333af7f}")
EXAMPLE_ID(kVideowallType, "{a9f73993-6e3a-fe06-ccc5-fe323d70d67d}")
EXAMPLE_ID(kUserType, "{774e6ecd-ffc6-ae88-0165-8f4a6d0eafa7}")
EXAMPLE_ID(kServer, "{5e000000-0000-4000-8000-000000000001}")
EXAMPLE_ID(kOtherServer, "{5e000000-0000-4000-8000-000000000002}")
EXAMPLE_ID(kCamera, "{ca000000-0000-4000-8000-000000000001}")
EXAMPLE_ID(kSavedCamera, "{ca000000-0000-4000-8000-000000000002}")
EXAMPLE_ID(kListedCamera, "{ca000000-0000-4000-8000-000000000003}")
EXAMPLE_ID(kOldCamera, "{ca000000-0000-4000-8000-0000000000ff}")
EXAMPLE_ID(kStorage, "{57000000-0000-4000-8000-000000000001}")
EXAMPLE_ID(kListedStorage, "{57000000-0000-4000-8000-000000000002}")
EXAMPLE_ID(kSetupStorage, "{57000000-0000-4000-8000-000000000003}")
EXAMPLE_ID(kLayout, "{1a000000-0000-4000-8000-000000000001}")
EXAMPLE_ID(kOldLayout, "{1a000000-0000-4000-8000-0000000000ff}")
EXAMPLE_ID(kLayoutItem, "{1a170000-0000-4000-8000-000000000001}")
EXAMPLE_ID(kRule, "{4b000000-0000-4000-8000-000000000001}")
EXAMPLE_ID(kDefaultRule, "{4b000000-0000-4000-8000-000000000002}")
EXAMPLE_ID(kUser, "{05e40000-0000-4000-8000-000000000001}")
EXAMPLE_ID(kVideowall, "{3a000000-0000-4000-8000-000000000001}")
EXAMPLE_ID(kVideowallItem, "{3a170000-0000-4000-8000-000000000001}")
EXAMPLE_ID(kComputer, "{0c000000-0000-4000-8000-000000000001}")
EXAMPLE_ID(kClient, "{c1000000-0000-4000-8000-000000000001}")
#undef EXAMPLE_ID

RestExample get(const QString& pathAndQuery)
{
    // Ids go into the query with their braces and without percent-encoding, so a caller that needs
    // a strict URL has to encode the text itself. The empty body marks a request that sends none.
    return RestExample{"GET", QStringLiteral("ec2/") + pathAndQuery, QByteArray(), 200};
}

// The body's %1, %2... are filled with the arguments.
RestExample post(const char* command, const char* body, const QStringList& arguments = {})
{
    // Each pass fills the lowest-numbered marker left, at every place it occurs, so one argument
    // serves a repeated %1. Arguments are therefore listed in marker order. The result is scanned
    // again for the next argument, so a value that itself contains a percent sign and a digit
    // would be taken for a marker if more arguments follow.
    QString text = QString::fromUtf8(body);
    for (const QString& argument: arguments)
        text = text.arg(argument);
    // The status is the expected answer, not a setting of the request; every example made here
    // expects success.
    return RestExample{"POST", QStringLiteral("ec2/") + QLatin1String(command), text.toUtf8(), 200};
}

// For byte fields, which JSON carries as base64 text. A string literal passed here is converted up
// to its terminating zero, so a trailing newline is part of the encoded data.
QString base64(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

// The second user: "operator", password "operator-pw", realm "trellis".
QString operatorDigest()
{
    // The usual digest-authentication form: MD5 over name, realm and password joined by colons, as
    // hex, then base64 for the JSON field. The name and realm must equal those in the saveUser
    // body, or the stored digest would not belong to that user.
    return base64(QCryptographicHash::hash("operator:trellis:operator-pw", QCryptographicHash::Md5).toHex());
}

// Same password as in operatorDigest; change both together, or the two stored forms disagree.
QString operatorHash()
{
    // The text has three parts split by dollar signs: the algorithm, the salt and the hex MD5 of
    // salt followed by password. The salt appears twice, in clear and inside the hashed text, and
    // both must be the same. The whole text, not just the MD5, is then base64-encoded.
    return base64("md5$5a17$" + QCryptographicHash::hash("5a17operator-pw", QCryptographicHash::Md5).toHex());
}

// The key is a checked enumerator but the command inside get() or post() is plain text, so a
// misspelt path still compiles. Assigning a key twice silently keeps the later example. The map
// sorts by enumerator value; the order of running comes from the handler table, not from here.
std::map<ApiCommand::Value, RestExample> makeExamples()
{
    using namespace ApiCommand;
    // Filled by one arg() call with all five values, which replaces them in a single pass. The
    // fifth is used twice: gate-1 becomes both the physicalId and the last part of the url.
    const QString camera = QStringLiteral(
        R"({"id":"%1","parentId":"%2","typeId":"%3","name":"%4","physicalId":"%5","url":"rtsp://192.0.2.10/%5"})");
    // The name also forms the url, so disk-1 is stored at /srv/disk-1. The limit is quoted because
    // 10000000000 does not fit in 32 bits; timestamp and phisicalMemory are written as strings in
    // the same way.
    const QString storage = QStringLiteral(
        R"({"id":"%1","parentId":"%2","typeId":"%3","name":"%4","url":"/srv/%4","spaceLimit":"10000000000","usedForWriting":true})");
    // Shared by saveBusinessRule and resetBusinessRules, which differ only in the rule id; both
    // rules name kCamera as their event resource.
    const QString rule = QStringLiteral(
        R"({"id":"%1","eventType":3,"eventResources":["%2"],"actionType":8,"actionParams":"e30=","aggregationPeriod":60})");
    std::map<ApiCommand::Value, RestExample> e;
    e[getResourceTypes] = get(QStringLiteral("getResourceTypes"));
    e[setResourceStatus] = post("setResourceStatus", R"({"id":"%1","status":2})", {kCamera});
    e[getResourceParams] = get(QStringLiteral("getResourceParams?id=") + kCamera);
    // One argument fills both markers, so the two parameters go to the same camera. The next
    // example removes codec again and leaves fps.
    e[setResourceParams] = post("setResourceParams",
        R"([{"resourceId":"%1","name":"fps","value":"25"},{"resourceId":"%1","name":"codec","value":"h264"}])", {kCamera});
    e[removeResourceParams] = post("removeResourceParams", R"([{"resourceId":"%1","name":"codec"}])", {kCamera});
    e[getStatusList] = get(QStringLiteral("getStatusList?id=") + kCamera);
    e[removeResource] = post("removeResource", R"({"id":"%1"})", {kOldLayout});
    e[getStreamHubs] = get(QStringLiteral("getStreamHubs?id=") + kServer);
    // Uses a second server, because removeStreamHub deletes it again. Deleting kServer instead
    // would take away the parent that later camera and storage examples name.
    e[saveStreamHub] = post("saveStreamHub",
        R"({"id":"%1","typeId":"%2","name":"hub-3","url":"http://127.0.0.1:7003","apiUrl":"http://127.0.0.1:7003","version":"2.0.0"})",
        {kOtherServer, kServerType});
    e[saveServerUserAttributesList] = post("saveServerUserAttributesList",
        R"([{"serverID":"%1","serverName":"hub-2","maxCameras":64,"allowAutoRedundancy":true}])", {kServer});
    e[getServerUserAttributes] = get(QStringLiteral("getServerUserAttributes?id=") + kServer);
    e[removeStreamHub] = post("removeStreamHub", R"({"id":"%1"})", {kOtherServer});
    e[getStreamHubsEx] = get(QStringLiteral("getStreamHubsEx?id=") + kServer);
    // The list commands take the same record as the single ones, wrapped in brackets. This storage
    // is the one removeStorages deletes, while removeStorage deletes the one from saveStorage;
    // disk-0 from the set-up remains for getStorages.
    e[saveStorages] = post("saveStorages", "[%1]",
        {storage.arg(kListedStorage, kServer, kStorageType, QStringLiteral("disk-2"))});
    e[saveStorage] = post("saveStorage", "%1", {storage.arg(kStorage, kServer, kStorageType, QStringLiteral("disk-1"))});
    e[removeStorages] = post("removeStorages", R"([{"id":"%1"}])", {kListedStorage});
    e[removeStorage] = post("removeStorage", R"({"id":"%1"})", {kStorage});
    e[removeResources] = post("removeResources", R"([{"id":"%1"}])", {kOldCamera});
    e[saveCamera] = post("saveCamera", "%1",
        {camera.arg(kSavedCamera, kServer, kCameraType, QStringLiteral("gate"), QStringLiteral("gate-1"))});
    // This camera is removed by the next update, removeCamera. The gate camera saved just before
    // stays, so getCameras still finds it beside the set-up's door camera.
    e[saveCameras] = post("saveCameras", "[%1]",
        {camera.arg(kListedCamera, kServer, kCameraType, QStringLiteral("yard"), QStringLiteral("yard-1"))});
    e[removeCamera] = post("removeCamera", R"({"id":"%1"})", {kListedCamera});
    e[getCameras] = get(QStringLiteral("getCameras?id=") + kServer);
    e[saveCameraUserAttributesList] = post("saveCameraUserAttributesList",
        R"([{"cameraID":"%1","cameraName":"door","scheduleEnabled":true,"maxArchiveDays":30,"motionMask":"","scheduleTasks":[{"startTime":0,"endTime":86400,"dayOfWeek":1,"recordingType":0,"streamQuality":3,"fps":15}]}])",
        {kCamera});
    e[getCameraUserAttributes] = get(QStringLiteral("getCameraUserAttributes?id=") + kServer);
    // The unique id is the physicalId of the set-up's door camera. The removal below repeats all
    // three values, so it names exactly the entry added here.
    e[addCameraHistoryItem] = post("addCameraHistoryItem",
        R"({"cameraUniqueId":"door-1","serverGuid":"%1","timestamp":"1700000000000"})", {kServer});
    e[removeCameraHistoryItem] = post("removeCameraHistoryItem",
        R"({"cameraUniqueId":"door-1","serverGuid":"%1","timestamp":"1700000000000"})", {kServer});
    e[getCameraHistoryItems] = get(QStringLiteral("getCameraHistoryItems"));
    e[addCameraBookmarkTags] = post("addCameraBookmarkTags", R"([{"name":"entrance"},{"name":"night"}])");
    e[getCameraBookmarkTags] = get(QStringLiteral("getCameraBookmarkTags"));
    e[removeCameraBookmarkTags] = post("removeCameraBookmarkTags", R"([{"name":"night"}])");
    e[getCamerasEx] = get(QStringLiteral("getCamerasEx?id=") + kServer);
    e[getStorages] = get(QStringLiteral("getStorages?id=") + kServer);
    e[getBusinessRules] = get(QStringLiteral("getBusinessRules"));
    e[getTransactionLog] = get(QStringLiteral("getTransactionLog"));
    e[saveBusinessRule] = post("saveBusinessRule", "%1", {rule.arg(kRule, kCamera)});
    e[removeBusinessRule] = post("removeBusinessRule", R"({"id":"%1"})", {kRule});
    // Runs after removeBusinessRule has deleted kRule, which is why the two business actions that
    // follow refer to kDefaultRule, the rule installed here.
    e[resetBusinessRules] = post("resetBusinessRules", R"({"defaultRules":[%1]})", {rule.arg(kDefaultRule, kCamera)});
    e[broadcastBusinessAction] = post("broadcastBusinessAction",
        R"({"actionType":8,"toggleState":1,"resourceIds":["%1"],"params":"e30=","ruleId":"%2"})", {kCamera, kDefaultRule});
    e[execBusinessAction] = post("execBusinessAction",
        R"({"actionType":8,"toggleState":1,"resourceIds":["%1"],"params":"e30=","ruleId":"%2"})", {kCamera, kDefaultRule});
    e[getUsers] = get(QStringLiteral("getUsers"));
    e[saveUser] = post("saveUser",
        R"({"id":"%1","typeId":"%2","name":"operator","realm":"trellis","digest":"%3","hash":"%4","permissions":"0"})",
        {kUser, kUserType, operatorDigest(), operatorHash()});
    e[removeUser] = post("removeUser", R"({"id":"%1"})", {kUser});
    e[getVideowalls] = get(QStringLiteral("getVideowalls"));
    // The fourth argument fills two markers, so the item and the screen name the same computer.
    e[saveVideowall] = post("saveVideowall",
        R"({"id":"%1","typeId":"%2","name":"control room","autorun":true,"items":[{"guid":"%3","pcGuid":"%4","layoutGuid":"%5","name":"left","snapLeft":0,"snapTop":0,"snapRight":1,"snapBottom":1}],"screens":[{"pcGuid":"%4","pcIndex":0,"desktopWidth":1920,"desktopHeight":1080}],"matrices":[]})",
        {kVideowall, kVideowallType, kVideowallItem, kComputer, kLayout});
    e[removeVideowall] = post("removeVideowall", R"({"id":"%1"})", {kVideowall});
    e[videowallControl] = post("videowallControl",
        R"({"command":1,"videowallGuid":"%1","instanceGuid":"%2","params":[{"name":"layout","value":"%3"}]})",
        {kVideowall, kVideowallItem, kLayout});
    e[getLayouts] = get(QStringLiteral("getLayouts"));
    e[saveLayouts] = post("saveLayouts",
        R"([{"id":"%1","typeId":"%2","name":"lobby","cellAspectRatio":1.7777,"items":[{"id":"%3","resourceId":"%4","left":0,"top":0,"right":1,"bottom":1,"contrastParams":"","dewarpingParams":""}]}])",
        {kLayout, kLayoutType, kLayoutItem, kCamera});
    e[removeLayout] = post("removeLayout", R"({"id":"%1"})", {kLayout});
    e[listDirectory] = get(QStringLiteral("listDirectory?folder=notes"));
    // The query parameter is called folder even when, as here, it holds the path of a file;
    // dumpDatabaseToFile uses it the same way.
    e[getStoredFile] = get(QStringLiteral("getStoredFile?folder=notes/readme.txt"));
    e[addStoredFile] = post("addStoredFile", R"({"path":"notes/readme.txt","data":"%1"})", {base64("hello\n")});
    e[updateStoredFile] = post("updateStoredFile", R"({"path":"notes/readme.txt","data":"%1"})", {base64("hello again\n")});
    e[removeStoredFile] = post("removeStoredFile", R"({"path":"notes/readme.txt"})");
    e[uploadUpdate] = post("uploadUpdate", R"({"updateId":"2.1.0","offset":"0","data":"%1"})", {base64("chunk")});
    e[uploadUpdateResponce] = post("uploadUpdateResponce", R"({"id":"%1","updateId":"2.1.0","progress":100})", {kServer});
    e[installUpdate] = post("installUpdate", R"({"updateId":"2.1.0"})");
    e[moduleInfo] = post("moduleInfo",
        R"({"isAlive":true,"moduleInformation":{"id":"%1","port":7002,"remoteAddresses":["127.0.0.1"]}})", {kServer});
    e[moduleInfoList] = post("moduleInfoList",
        R"([{"isAlive":true,"moduleInformation":{"id":"%1","port":7002,"remoteAddresses":["127.0.0.1"]}}])", {kServer});
    e[discoverPeer] = post("discoverPeer", R"({"url":"http://127.0.0.1:7002"})");
    e[addDiscoveryInformation] = post("addDiscoveryInformation",
        R"({"id":"%1","url":"http://127.0.0.1:7002","ignore":false})", {kServer});
    e[removeDiscoveryInformation] = post("removeDiscoveryInformation",
        R"({"id":"%1","url":"http://127.0.0.1:7002","ignore":false})", {kServer});
    e[getDiscoveryData] = get(QStringLiteral("getDiscoveryData"));
    e[changeSystemName] = post("changeSystemName", R"({"systemName":"site1"})");
    // The placeholder is not valid data: whoever runs this example must first replace it in the
    // body with the data field of a real dump.
    e[restoreDatabase] = post("restoreDatabase", R"({"data":"%1"})", {QLatin1String(kDumpPlaceholder)});
    e[getCurrentTime] = get(QStringLiteral("getCurrentTime"));
    e[forcePrimaryTimeServer] = post("forcePrimaryTimeServer", R"({"id":"%1"})", {kServer});
    e[saveClientInfo] = post("saveClientInfo",
        R"({"id":"%1","parentId":"%2","skin":"dark","fullVersion":"2.0.0","systemInfo":"linux x64","phisicalMemory":"8589934592"})",
        {kClient, kServer});
    e[getClientInfos] = get(QStringLiteral("getClientInfos"));
    e[getFullInfo] = get(QStringLiteral("getFullInfo"));
    e[dumpDatabase] = get(QStringLiteral("dumpDatabase"));
    e[dumpDatabaseToFile] = get(QStringLiteral("dumpDatabaseToFile?folder=example.db"));
    e[connect] = get(QStringLiteral("connect"));
    e[testConnection] = get(QStringLiteral("testConnection?login=admin&info_id=") + kClient
        + QStringLiteral("&info_skin=dark&info_fullVersion=2.0.0"));
    e[getSettings] = get(QStringLiteral("getSettings"));
    e[getStatisticsReport] = get(QStringLiteral("getStatisticsReport"));
    e[triggerStatisticsReport] = get(QStringLiteral("triggerStatisticsReport"));
    return e;
}

} // namespace

const std::vector<RestExample>& restSetupRequests()
{
    // Order matters: the server comes first because the cameras and the storage name it as their
    // parent, and the door camera comes before the parameter set on it. That parameter also gives
    // getResourceParams something to return, since it runs before setResourceParams.
    static const std::vector<RestExample> requests = []()
    {
        // The marker is %4 and the -1 after it is literal text: the name door gives the physicalId
        // door-1, on which the camera history examples rely.
        const QString camera = QStringLiteral(
            R"({"id":"%1","parentId":"%2","typeId":"%3","name":"%4","physicalId":"%4-1"})");
        return std::vector<RestExample>{
            post("saveStreamHub",
                R"({"id":"%1","typeId":"%2","name":"hub-2","url":"http://127.0.0.1:7002","apiUrl":"http://127.0.0.1:7002"})",
                {kServer, kServerType}),
            post("saveCamera", "%1", {camera.arg(kCamera, kServer, kCameraType, QStringLiteral("door"))}),
            post("saveCamera", "%1", {camera.arg(kOldCamera, kServer, kCameraType, QStringLiteral("old"))}),
            post("saveLayouts", R"([{"id":"%1","typeId":"%2","name":"old"}])", {kOldLayout, kLayoutType}),
            post("setResourceParams", R"([{"resourceId":"%1","name":"vendor","value":"acme"}])", {kCamera}),
            post("saveStorage", R"({"id":"%1","parentId":"%2","typeId":"%3","name":"disk-0","url":"/srv/disk-0"})",
                {kSetupStorage, kServer, kStorageType}),
        };
    }();
    return requests;
}

// Returns a copy, so the caller may change it, for instance to fill in the dump placeholder.
RestExample restExample(ApiCommand::Value command)
{
    // Initialised once even with concurrent first calls, and constant from then on. The id
    // constants must exist by that time, so do not call this from another file's static
    // initialiser.
    static const std::map<ApiCommand::Value, RestExample> examples = makeExamples();
    const auto it = examples.find(command);
    // A command without an example yields a default request with empty method and path but status
    // 200, so test the method, not the status, to detect it.
    return it == examples.end() ? RestExample() : it->second;
}

} // namespace ec2
