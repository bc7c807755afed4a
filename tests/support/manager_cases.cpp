/*
 * Builds tables of manager calls by kind, where each row holds a call and what it should lead to:
 * the answer, the commands logged and sent, and the signals. The rows of a table share one stored
 * state and must run in order, since later rows read or remove what earlier ones saved. A
 * ManagerCall supplies the handler for a row, waits for the answer and keeps it as text made by
 * the describe() overloads. callAndCheckAnswer() runs one row and compares that text, while
 * sentText(), rowsAfter() and lastSequence() prepare the sent and logged commands for comparison.
 */
#include "manager_cases.h"

#include <gtest/gtest.h>

#include "common/api/api_records.h"
#include "common/resource/api_conversions.h"
#include "common/resource/wm_business_event_rule.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <tuple>

// The rows of the case tables name only the fields they need; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace test {

using namespace ec2;

// Turns an id of the test into a short readable name. An id outside the list gives an empty text,
// and the describers below use that as the sign to drop a record the cases didn't make. A new id
// that should show up in an expected result therefore needs an entry here, or its records vanish
// from the text without a failure of their own.
QString idName(const WmUuid& id)
{
    static const std::map<QString, QString> names = {
        {ids::server.toString(), QStringLiteral("server")},
        {ids::server2.toString(), QStringLiteral("server2")},
        {ids::camera1.toString(), QStringLiteral("camera1")},
        {ids::camera2.toString(), QStringLiteral("camera2")},
        {ids::storage1.toString(), QStringLiteral("storage1")},
        {ids::storage2.toString(), QStringLiteral("storage2")},
        {ids::user.toString(), QStringLiteral("user")},
        {ids::layout1.toString(), QStringLiteral("layout1")},
        {ids::layout2.toString(), QStringLiteral("layout2")},
        {ids::videowall.toString(), QStringLiteral("videowall")},
        {ids::rule.toString(), QStringLiteral("rule")},
        {ids::peer.toString(), QStringLiteral("peer")},
        {ids::client.toString(), QStringLiteral("client")},
    };
    const auto it = names.find(id.toString());
    return it == names.end() ? QString() : it->second;
}

namespace {

// A static inside a function is built at its first use, so no other static object can reach the
// map too early. The map has no lock of its own: fill it before calls that may read it from
// another thread.
std::map<QString, WmUuid>& typeIds()
{
    static std::map<QString, WmUuid> ids;
    return ids;
}

// Uses find() rather than operator[], so asking for an unknown name gives a null id and adds no
// entry.
WmUuid typeId(const QString& name)
{
    const auto it = typeIds().find(name);
    return it == typeIds().end() ? WmUuid() : it->second;
}

} // namespace

// Must run before the rows that save a server, storage, user, layout or video wall. Their builders
// look the type up by name when the call runs, and without this they would make records with a
// null type id. Cameras take kCameraTypeId and don't depend on it. A second call replaces the ids
// of names it brings again and leaves the others as they were.
void useResourceTypes(const ApiResourceTypeDataList& types)
{
    for (const ApiResourceTypeData& type: types)
        typeIds()[type.name] = type.id;
}

namespace {

// --- describing handler values: the records the cases made, sorted ------------------------

QString joined(QStringList items)
{
    // A null and an empty QString compare equal, so this removes both kinds of blank. For example,
    // the items "storage2", "" and "storage1" become "storage1,storage2". Sorting makes the text
    // independent of the order in which a server returns its records.
    items.removeAll(QString());
    items.sort();
    return items.join(QLatin1Char(','));
}

// Describes the items one by one and joins what isn't empty. Callers pass a lambda because the
// name of an overloaded function such as describe() can't be deduced as a template argument.
// Within this body the parameter hides those overloads.
template<class Items, class Describe>
QString each(const Items& items, Describe describe)
{
    QStringList texts;
    for (const auto& item: items)
        texts.append(describe(item));
    return joined(texts);
}

QString describe(const WmUuid& id) { return idName(id); }
QString describe(const QStringList& texts) { return joined(texts); }
// Empty bytes become an empty text, which is what the rows that ask for an absent stored file
// expect.
QString describe(const QByteArray& bytes) { return QString::fromUtf8(bytes); }
// The value differs from run to run, so the text says no more than whether it is above zero.
QString describe(qint64 time) { return time > 0 ? QStringLiteral("time") : QStringLiteral("no time"); }
QString describe(const WmStreamHubResourcePtr& server) { return idName(server->getId()); }
QString describe(const WmBusinessEventRulePtr& rule) { return idName(rule->id()); }

// Handles the lists of shared pointers. Each item is named by the id that ties it to the cases:
// its own id for resources and rules, the camera or server id of the record for user attributes.
// Items with unnamed ids drop out, so objects present on the server besides those of the cases
// don't disturb the comparison.
template<class T>
QString describe(const QList<QSharedPointer<T>>& resources)
{
    // With if constexpr in a template, the branches not chosen for T aren't instantiated. That is
    // what lets each lambda use a pointer type and members that the other item types don't have;
    // with a plain if, this wouldn't compile.
    if constexpr (std::is_base_of_v<WmResource, T>)
        return each(resources, [](const QSharedPointer<T>& resource) { return idName(resource->getId()); });
    else if constexpr (std::is_same_v<T, WmBusinessEventRule>)
        return each(resources, [](const WmBusinessEventRulePtr& rule) { return idName(rule->id()); });
    else if constexpr (std::is_same_v<T, WmCameraUserAttributes>)
        return each(resources, [](const WmCameraUserAttributesPtr& a) { return idName(a->record().cameraID); });
    else if constexpr (std::is_same_v<T, WmStreamHubUserAttributes>)
        return each(resources, [](const WmStreamHubUserAttributesPtr& a) { return idName(a->record().serverID); });
    else if constexpr (std::is_same_v<T, WmCameraHistoryItem>)
    {
        return each(resources,
            [](const WmCameraHistoryItemPtr& item)
            {
                // Gives the camera's unique id and the server's name, as in "mac-1@server". The
                // server decides whether the item counts, because the unique id is free text with
                // no name in the list.
                const QString server = idName(item->serverId);
                return server.isEmpty() ? QString() : item->cameraUniqueId + QLatin1Char('@') + server;
            });
    }
    else
        return resources.isEmpty() ? QString() : QStringLiteral("some"); // resource types
}

// Writes a parameter as "a=1", without the resource it belongs to. The resource is used as the
// filter: a parameter of an unnamed resource is left out of the text.
QString describe(const ApiResourceParamWithRefDataList& params)
{
    return each(params,
        [](const ApiResourceParamWithRefData& p)
        {
            return idName(p.resourceId).isEmpty() ? QString() : p.name + QLatin1Char('=') + p.value;
        });
}

// Writes the status as its number, so camera1 with status value 3 becomes "camera1:3". Renumbering
// the status enum would change the expected texts in the resource table.
QString describe(const ApiResourceStatusDataList& statuses)
{
    return each(statuses,
        [](const ApiResourceStatusData& s)
        {
            return idName(s.id).isEmpty() ? QString() : idName(s.id) + QLatin1Char(':') + QString::number(int(s.status));
        });
}

QString describe(const ApiDiscoveryDataList& entries)
{
    return each(entries,
        [](const ApiDiscoveryData& d)
        {
            return idName(d.id).isEmpty() ? QString()
                : d.url + QLatin1Char(' ') + (d.ignore ? QStringLiteral("ignored") : QStringLiteral("used"));
        });
}

// --- records and objects of the cases ------------------------------------------------------

WmVirtualCameraResourcePtr camera(const WmUuid& id, const WmUuid& serverId, const QString& name)
{
    ApiCameraData data;
    data.id = id;
    data.parentId = serverId;
    data.name = name;
    data.typeId = kCameraTypeId;
    // Follows the name, so camera "two" gets "mac-two". Saving camera1 first as "one" and then as
    // "one renamed" thus changes its physical id along with its name, while its id stays the same.
    data.physicalId = QStringLiteral("mac-") + name;
    auto resource = WmVirtualCameraResourcePtr::create();
    resource->setRecord(data);
    return resource;
}

WmStreamHubResourcePtr server(const WmUuid& id)
{
    ApiStreamHubData data;
    data.id = id;
    data.name = idName(id);
    data.url = QStringLiteral("rtsp://127.0.0.1:7001");
    // The lookup happens when a row's call runs, not when the table is built, because the tables
    // call this builder from inside their lambdas.
    data.typeId = typeId("Server");
    auto resource = WmStreamHubResourcePtr::create(nullptr);
    resource->setRecord(data);
    return resource;
}

WmStorageResourcePtr storage(const WmUuid& id, const WmUuid& serverId)
{
    ApiStorageData data;
    data.id = id;
    data.parentId = serverId;
    data.name = idName(id);
    data.typeId = typeId("Storage");
    // Each storage gets a path of its own from its name: storage1 becomes "/srv/storage1".
    data.url = QStringLiteral("/srv/") + idName(id);
    auto resource = WmStorageResourcePtr::create();
    resource->setRecord(data);
    return resource;
}

WmUserResourcePtr user(const WmUuid& id, const QString& name)
{
    ApiUserData data;
    data.id = id;
    data.name = name;
    data.typeId = typeId("User");
    auto resource = WmUserResourcePtr::create();
    resource->setRecord(data);
    // Set after the record and before generateHash(), so that the password is in place when the
    // hash is made.
    resource->setPassword(name + QStringLiteral("-secret"));
    resource->generateHash();
    return resource;
}

WmLayoutResourcePtr layout(const WmUuid& id, const WmUuid& ownerId)
{
    ApiLayoutData data;
    data.id = id;
    data.parentId = ownerId;
    data.name = idName(id);
    data.typeId = typeId("Layout");
    auto resource = WmLayoutResourcePtr::create(nullptr);
    resource->setRecord(data);
    return resource;
}

WmVideoWallResourcePtr videowall(const WmUuid& id)
{
    ApiVideowallData data;
    data.id = id;
    data.name = idName(id);
    data.typeId = typeId("Videowall");
    auto resource = WmVideoWallResourcePtr::create();
    resource->setRecord(data);
    return resource;
}

// Eight other settings could vary between rules, but the cases tell rules apart by id alone, so
// event and action are fixed and the parameters are an empty JSON object.
WmBusinessEventRulePtr rule(const WmUuid& id)
{
    ApiBusinessRuleData data;
    data.id = id;
    data.eventType = WmBusinessEventRule::cameraDisconnectEvent;
    data.actionType = WmBusinessEventRule::showPopupAction;
    data.actionParams = "{}";
    auto result = WmBusinessEventRulePtr::create();
    result->setRecord(data);
    return result;
}

// Refers to ids::rule by id. The rows that send it run after that rule was deleted from the store,
// so they don't need the rule to be there.
WmAbstractBusinessActionPtr action()
{
    ApiBusinessActionData data;
    data.actionType = WmBusinessEventRule::showPopupAction;
    data.ruleId = ids::rule;
    auto result = WmAbstractBusinessActionPtr::create();
    result->setRecord(data);
    return result;
}

// Ties the parameter to camera1. This keeps it in the described text, since camera1 has a name,
// and it makes the removal of camera1 responsible for any parameter still left.
ApiResourceParamWithRefData param(const QString& name, const QString& value)
{
    ApiResourceParamWithRefData data;
    data.resourceId = ids::camera1;
    data.name = name;
    data.value = value;
    return data;
}

WmModuleInformationWithAddresses module(const WmUuid& id)
{
    WmModuleInformationWithAddresses info;
    info.id = id;
    info.port = 7001;
    info.remoteAddresses = {QStringLiteral("127.0.0.2")};
    return info;
}

QString str(const WmUuid& id) { return id.toString(); }

// For expected lists whose order isn't plain from the source, such as texts that end in ids.
// rowsAfter() returns its commands sorted, so an expected list of commands must be in that order
// too. Rows that don't call this have their lists written in order by hand.
QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

// Shorthands of the tables.
using C = AbstractECConnection;
using H = ManagerCall;
// Shared by the calls and the expected texts of the discovery table, so both sides change
// together.
const QString kUrl = QStringLiteral("http://127.0.0.1:7001");

// Follows two cameras through the store. The first rows save camera1 and camera2, the middle ones
// add attributes, a history item and tags and take the last two kinds away again, and the end
// removes camera2, so the last read finds camera1 alone. Moving a row changes what the reads after
// it should return.
std::vector<ManagerCase> cameraCases()
{
    // Built once and copied into two lambdas, so that the removal names exactly the record that
    // was added.
    WmCameraHistoryItem item(QStringLiteral("mac-1"), 1000, ids::server);
    WmCameraUserAttributesPtr attributes = WmCameraUserAttributesPtr::create();
    ApiCameraAttributesData attributesData;
    attributesData.cameraID = ids::camera1;
    attributesData.cameraName = QStringLiteral("door");
    attributes->setRecord(attributesData);
    const QString saved = QStringLiteral("camera.cameraAddedOrUpdated ");
    // A row gives its name and call, then the expected code and described result, then the logged
    // commands, the sent commands and the signals. The true after the lists marks a call that must
    // be refused at once. In that row one camera without an id is enough to refuse the whole list:
    // camera2 beside it isn't logged, sent or signalled either.
    return {
        {"addCamera", [](C& c, H& h) { return c.getCameraManager()->addCamera(
            camera(ids::camera1, ids::server, "one"), h.two<WmVirtualCameraResourceList>()); },
            ErrorCode::ok, "camera1", {"saveCamera"}, {"saveCamera"}, {saved + str(ids::camera1)}},
        {"save splits the list", [](C& c, H& h) { return c.getCameraManager()->save(
            {camera(ids::camera2, ids::server, "two"), camera(ids::camera1, ids::server, "one renamed")},
            h.two<WmVirtualCameraResourceList>()); },
            ErrorCode::ok, "camera1,camera2", {"saveCamera", "saveCamera"}, {"saveCamera", "saveCamera"},
            sorted({saved + str(ids::camera2), saved + str(ids::camera1)})},
        {"save refuses a list with a camera without id", [](C& c, H& h) { return c.getCameraManager()->save(
            {camera(ids::camera2, ids::server, "two"), camera(WmUuid(), ids::server, "none")},
            h.two<WmVirtualCameraResourceList>()); },
            ErrorCode::ok, "", {}, {}, {}, true},
        {"save of an empty list", [](C& c, H& h) { return c.getCameraManager()->save({},
            h.two<WmVirtualCameraResourceList>()); }, ErrorCode::ok, "", {}, {}, {}},
        {"getCameras of a server", [](C& c, H& h) { return c.getCameraManager()->getCameras(ids::server,
            h.two<WmVirtualCameraResourceList>()); }, ErrorCode::ok, "camera1,camera2"},
        {"getCameras of another server", [](C& c, H& h) { return c.getCameraManager()->getCameras(ids::server2,
            h.two<WmVirtualCameraResourceList>()); }, ErrorCode::ok, ""},
        {"saveUserAttributes", [attributes](C& c, H& h) { return c.getCameraManager()->saveUserAttributes(
            {attributes}, h.one()); }, ErrorCode::ok, "", {"saveCameraUserAttributes"}, {"saveCameraUserAttributes"},
            {"camera.userAttributesChanged " + str(ids::camera1)}},
        {"getUserAttributes", [](C& c, H& h) { return c.getCameraManager()->getUserAttributes(WmUuid(),
            h.two<WmCameraUserAttributesList>()); }, ErrorCode::ok, "camera1"},
        {"addCameraHistoryItem", [item](C& c, H& h) { return c.getCameraManager()->addCameraHistoryItem(item,
            h.one()); }, ErrorCode::ok, "", {"addCameraHistoryItem"}, {"addCameraHistoryItem"},
            {"camera.cameraHistoryChanged mac-1"}},
        {"getCameraHistoryList", [](C& c, H& h) { return c.getCameraManager()->getCameraHistoryList(
            h.two<WmCameraHistoryList>()); }, ErrorCode::ok, "mac-1@server"},
        {"removeCameraHistoryItem", [item](C& c, H& h) { return c.getCameraManager()->removeCameraHistoryItem(item,
            h.one()); }, ErrorCode::ok, "", {"removeCameraHistoryItem"}, {"removeCameraHistoryItem"},
            {"camera.cameraHistoryRemoved mac-1"}},
        {"getCameraHistoryList, emptied", [](C& c, H& h) { return c.getCameraManager()->getCameraHistoryList(
            h.two<WmCameraHistoryList>()); }, ErrorCode::ok, ""},
        {"addBookmarkTags travels whole", [](C& c, H& h) { return c.getCameraManager()->addBookmarkTags(
            {"door", "car"}, h.one()); }, ErrorCode::ok, "", {"addCameraBookmarkTags"}, {"addCameraBookmarkTags"},
            {"camera.cameraBookmarkTagsAdded door,car"}},
        {"getBookmarkTags", [](C& c, H& h) { return c.getCameraManager()->getBookmarkTags(h.two<QStringList>()); },
            ErrorCode::ok, "car,door"},
        {"removeBookmarkTags", [](C& c, H& h) { return c.getCameraManager()->removeBookmarkTags({"car"}, h.one()); },
            ErrorCode::ok, "", {"removeCameraBookmarkTags"}, {"removeCameraBookmarkTags"},
            {"camera.cameraBookmarkTagsRemoved car"}},
        {"remove", [](C& c, H& h) { return c.getCameraManager()->remove(ids::camera2, h.one()); },
            ErrorCode::ok, "", {"removeCamera"}, {"removeCamera"}, {"camera.cameraRemoved " + str(ids::camera2)}},
        {"getCameras of every server", [](C& c, H& h) { return c.getCameraManager()->getCameras(WmUuid(),
            h.two<WmVirtualCameraResourceList>()); }, ErrorCode::ok, "camera1"},
    };
}

// Tests the calls that work on a resource whatever its kind. Rows first set the status and
// parameters of camera1, then store objects of other kinds, and the rows appended after the list
// remove most of them again by id.
std::vector<ManagerCase> resourceCases()
{
    // The rows append the number of the status: " 2" for online and " 3" for recording.
    const QString status = QStringLiteral("resource.statusChanged ") + str(ids::camera1);
    const auto removedAs = [](const char* command, const char* signal, const WmUuid& id)
        {
            // The inner QString() conversions fix the element types. If Qt's string builder is
            // turned on, + yields an expression object that may refer to temporaries, and
            // make_tuple would store that instead of a finished text.
            return std::make_tuple(QString(command), QString(QString(signal) + QLatin1Char(' ') + str(id)));
        };
    // Two parameters are saved on camera1 and "a" is removed again, which leaves "b=2" for the
    // removal loop below to account for. Deleting or reordering the parameter rows therefore also
    // changes what the removal of the camera should log.
    std::vector<ManagerCase> cases = {
        {"a camera", [](C& c, H& h) { return c.getCameraManager()->addCamera(
            camera(ids::camera1, ids::server, "one"), h.two<WmVirtualCameraResourceList>()); },
            ErrorCode::ok, "camera1", {"saveCamera"}, {"saveCamera"}, {"camera.cameraAddedOrUpdated " + str(ids::camera1)}},
        {"setResourceStatus", [](C& c, H& h) { return c.getResourceManager()->setResourceStatus(ids::camera1,
            Wm::ResourceStatus::online, h.two<WmUuid>()); }, ErrorCode::ok, "camera1", {"setResourceStatus"},
            {"setResourceStatus"}, {status + " 2"}},
        {"setResourceStatusLocal: to this server's clients, not logged", [](C& c, H& h) {
            // The expected log is empty, yet the next row must read "camera1:3" back. A local
            // status is thus answered by this server although it isn't logged, and its sent text
            // names one destination, "client".
            return c.getResourceManager()->setResourceStatusLocal(ids::camera1, Wm::ResourceStatus::recording,
                h.two<WmUuid>()); }, ErrorCode::ok, "camera1", {}, {"setResourceStatus -> client"}, {status + " 3"}},
            // over HTTP too: an administrator's UBJSON update keeps its local flag
        {"getStatusList of one resource", [](C& c, H& h) { return c.getResourceManager()->getStatusList(ids::camera1,
            h.two<ApiResourceStatusDataList>()); }, ErrorCode::ok, "camera1:3"},
        {"save splits the parameters", [](C& c, H& h) { return c.getResourceManager()->save(
            {param("a", "1"), param("b", "2")}, h.two<ApiResourceParamWithRefDataList>()); }, ErrorCode::ok,
            "a=1,b=2", {"setResourceParam", "setResourceParam"}, {"setResourceParam", "setResourceParam"},
            {"resource.resourceParamChanged a=1", "resource.resourceParamChanged b=2"}},
        {"getKvPairs of one resource", [](C& c, H& h) { return c.getResourceManager()->getKvPairs(ids::camera1,
            h.two<ApiResourceParamWithRefDataList>()); }, ErrorCode::ok, "a=1,b=2"},
        {"removeParams", [](C& c, H& h) { return c.getResourceManager()->removeParams({param("a", "1")},
            h.two<ApiResourceParamWithRefDataList>()); }, ErrorCode::ok, "a=1", {"removeResourceParam"},
            {"removeResourceParam"}, {"resource.resourceParamChanged a=1"}},
        {"getKvPairs of every resource", [](C& c, H& h) { return c.getResourceManager()->getKvPairs(WmUuid(),
            h.two<ApiResourceParamWithRefDataList>()); }, ErrorCode::ok, "b=2"},
        {"getResourceTypes", [](C& c, H& h) { return c.getResourceManager()->getResourceTypes(
            h.two<WmResourceTypeList>()); }, ErrorCode::ok, "some"},
        {"remove of an empty list", [](C& c, H& h) { return c.getResourceManager()->remove(QVector<WmUuid>(),
            h.one()); }, ErrorCode::ok},
        // Objects of every kind, for the removals by id below.
        {"a server", [](C& c, H& h) { return c.getStreamHubManager()->save(server(ids::server2),
            h.two<WmStreamHubResourcePtr>()); }, ErrorCode::ok, "server2", {"saveStreamHub"}, {"saveStreamHub"},
            {"server.addedOrUpdated " + str(ids::server2)}},
        {"a storage", [](C& c, H& h) { return c.getStreamHubManager()->saveStorages(
            {storage(ids::storage1, ids::server2)}, h.one()); }, ErrorCode::ok, "", {"saveStorage"}, {"saveStorage"},
            {"server.storageChanged " + str(ids::storage1)}},
        {"a user", [](C& c, H& h) { return c.getUserManager()->save(user(ids::user, "viewer"),
            h.two<WmUserResourceList>()); }, ErrorCode::ok, "user", {"saveUser"}, {"saveUser"},
            {"user.addedOrUpdated " + str(ids::user)}},
        {"a layout", [](C& c, H& h) { return c.getLayoutManager()->save({layout(ids::layout1, WmUuid())}, h.one()); },
            ErrorCode::ok, "", {"saveLayout"}, {"saveLayout"}, {"layout.addedOrUpdated " + str(ids::layout1)}},
        {"a video wall", [](C& c, H& h) { return c.getVideowallManager()->save(videowall(ids::videowall),
            h.two<WmVideoWallResourceList>()); }, ErrorCode::ok, "videowall", {"saveVideowall"}, {"saveVideowall"},
            {"videowall.addedOrUpdated " + str(ids::videowall)}},
        {"a rule", [](C& c, H& h) { return c.getBusinessEventManager()->save(rule(ids::rule),
            h.two<WmBusinessEventRulePtr>()); }, ErrorCode::ok, "rule", {"saveBusinessRule"}, {"saveBusinessRule"},
            {"rule.addedOrUpdated " + str(ids::rule)}},
    };
    // remove(id) goes to the removal of the kind the id names; the camera's parameter left
    // above goes first, by a removal of its own.
    for (const auto& [id, command, signalName]: {
             // make_tuple turns string literals of different lengths into const char*, so all four
             // tuples have one type, as a braced list in a for loop requires. The order counts as
             // well: storage1 belongs to server2, and removing a server takes its storages along,
             // so the storage must go first to be removed by a row of its own. camera1 has another
             // parent and isn't touched by the removal of server2.
             std::make_tuple(ids::camera1, "removeCamera", "camera.cameraRemoved"),
             std::make_tuple(ids::storage1, "removeStorage", "server.storageRemoved"),
             std::make_tuple(ids::server2, "removeStreamHub", "server.removed"),
             std::make_tuple(ids::videowall, "removeVideowall", "videowall.removed"),
         })
    {
        // C++17 doesn't allow a lambda to capture a structured binding, so the id is copied into a
        // plain variable that the row can keep after the loop has ended.
        const WmUuid removed = id;
        const auto [logged, emitted] = removedAs(command, signalName, removed);
        QStringList commands{logged};
        QStringList emittedSignals{emitted};
        // camera1 still has the parameter "b" at this point, so its removal takes two commands and
        // gives two signals. The other ids in the loop have one of each.
        if (removed == ids::camera1)
        {
            commands.append(QStringLiteral("removeResourceParam"));
            emittedSignals.append(QStringLiteral("resource.resourceParamChanged b=2"));
        }
        // The same list serves as logged and as sent, because each of these removals is both
        // stored and passed on. For camera1 it sorts to "removeCamera", "removeResourceParam".
        cases.push_back({QStringLiteral("remove of a ") + idName(removed),
            [removed](C& c, H& h) { return c.getResourceManager()->remove(removed, h.one()); }, ErrorCode::ok, "",
            sorted(commands), sorted(commands), sorted(emittedSignals)});
    }
    // layout1 was saved without an owner, so the removal of the user doesn't take it along. Both
    // ids in the list are needed to get the two removals, one by each kind's own command.
    cases.push_back({"remove of a list, each by its kind", [](C& c, H& h) {
        return c.getResourceManager()->remove(QVector<WmUuid>{ids::layout1, ids::user}, h.one()); }, ErrorCode::ok,
        "", {"removeLayout", "removeUser"}, {"removeLayout", "removeUser"},
        sorted({"layout.removed " + str(ids::layout1), "user.removed " + str(ids::user)})});
    return cases;
}

// Gives server2 two storages and a camera, takes storage2 away, and then removes the server to see
// what goes with it. The unknown id in the second read is ids::peer, which no row saves as a
// server.
std::vector<ManagerCase> serverCases()
{
    // The lambda copies the shared pointer, not the attributes, so the record must be complete
    // before the table is run.
    WmStreamHubUserAttributesPtr attributes = WmStreamHubUserAttributesPtr::create();
    ApiStreamHubUserAttributesData attributesData;
    attributesData.serverID = ids::server2;
    attributesData.serverName = QStringLiteral("second");
    attributes->setRecord(attributesData);
    // Two storages saved in one call must give two commands and two signals, each signal with this
    // prefix and the id of its storage.
    const QString storageChanged = QStringLiteral("server.storageChanged ");
    return {
        {"save", [](C& c, H& h) { return c.getStreamHubManager()->save(server(ids::server2),
            h.two<WmStreamHubResourcePtr>()); }, ErrorCode::ok, "server2", {"saveStreamHub"}, {"saveStreamHub"},
            {"server.addedOrUpdated " + str(ids::server2)}},
        {"getServers of one id", [](C& c, H& h) { return c.getStreamHubManager()->getServers(ids::server2,
            h.two<WmStreamHubResourceList>()); }, ErrorCode::ok, "server2"},
        {"getServers of an unknown id", [](C& c, H& h) { return c.getStreamHubManager()->getServers(ids::peer,
            h.two<WmStreamHubResourceList>()); }, ErrorCode::ok, ""},
        {"saveUserAttributes", [attributes](C& c, H& h) { return c.getStreamHubManager()->saveUserAttributes(
            {attributes}, h.one()); }, ErrorCode::ok, "", {"saveServerUserAttributes"}, {"saveServerUserAttributes"},
            {"server.userAttributesChanged " + str(ids::server2)}},
        {"getUserAttributes", [](C& c, H& h) { return c.getStreamHubManager()->getUserAttributes(ids::server2,
            h.two<WmStreamHubUserAttributesList>()); }, ErrorCode::ok, "server2"},
        {"saveStorages splits the list", [](C& c, H& h) { return c.getStreamHubManager()->saveStorages(
            {storage(ids::storage1, ids::server2), storage(ids::storage2, ids::server2)}, h.one()); }, ErrorCode::ok,
            "", {"saveStorage", "saveStorage"}, {"saveStorage", "saveStorage"},
            {storageChanged + str(ids::storage1), storageChanged + str(ids::storage2)}},
        {"getStorages of the server", [](C& c, H& h) { return c.getStreamHubManager()->getStorages(ids::server2,
            h.two<WmResourceList>()); }, ErrorCode::ok, "storage1,storage2"},
        {"removeStorages", [](C& c, H& h) { return c.getStreamHubManager()->removeStorages({ApiIdData(ids::storage2)},
            h.one()); }, ErrorCode::ok, "", {"removeStorage"}, {"removeStorage"},
            {"server.storageRemoved " + str(ids::storage2)}},
        {"removeStorages of an empty list", [](C& c, H& h) { return c.getStreamHubManager()->removeStorages({},
            h.one()); }, ErrorCode::ok},
        {"a camera of the server", [](C& c, H& h) { return c.getCameraManager()->addCamera(
            camera(ids::camera1, ids::server2, "one"), h.two<WmVirtualCameraResourceList>()); }, ErrorCode::ok,
            "camera1", {"saveCamera"}, {"saveCamera"}, {"camera.cameraAddedOrUpdated " + str(ids::camera1)}},
        {"remove takes the server's cameras and storages along", [](C& c, H& h) {
            // By now server2 has camera1 and storage1, since storage2 was removed two rows of
            // storage work earlier. One call must therefore lead to three removals, and storage2
            // must not appear among the signals a second time.
            return c.getStreamHubManager()->remove(ids::server2, h.one()); }, ErrorCode::ok, "",
            {"removeCamera", "removeStorage", "removeStreamHub"}, {"removeCamera", "removeStorage", "removeStreamHub"},
            sorted({"camera.cameraRemoved " + str(ids::camera1), "server.storageRemoved " + str(ids::storage1),
                "server.removed " + str(ids::server2)})},
        {"getServers of every id", [](C& c, H& h) { return c.getStreamHubManager()->getServers(WmUuid(),
            h.two<WmStreamHubResourceList>()); }, ErrorCode::ok, ""},
    };
}

// Saves a user and a layout whose parent is that user, then removes the user. The layout must go
// along with it as a command and a signal of its own, so one call is expected to give two of each.
std::vector<ManagerCase> userCases()
{
    return {
        {"save", [](C& c, H& h) { return c.getUserManager()->save(user(ids::user, "viewer"),
            h.two<WmUserResourceList>()); }, ErrorCode::ok, "user", {"saveUser"}, {"saveUser"},
            {"user.addedOrUpdated " + str(ids::user)}},
        {"getUsers", [](C& c, H& h) { return c.getUserManager()->getUsers(WmUuid(), h.two<WmUserResourceList>()); },
            ErrorCode::ok, "user"},
        {"a layout of the user", [](C& c, H& h) { return c.getLayoutManager()->save(
            {layout(ids::layout1, ids::user)}, h.one()); }, ErrorCode::ok, "", {"saveLayout"}, {"saveLayout"},
            {"layout.addedOrUpdated " + str(ids::layout1)}},
        {"remove takes the user's layouts along", [](C& c, H& h) { return c.getUserManager()->remove(ids::user,
            h.one()); }, ErrorCode::ok, "", {"removeLayout", "removeUser"}, {"removeLayout", "removeUser"},
            sorted({"layout.removed " + str(ids::layout1), "user.removed " + str(ids::user)})},
        {"getUsers, removed", [](C& c, H& h) { return c.getUserManager()->getUsers(WmUuid(),
            h.two<WmUserResourceList>()); }, ErrorCode::ok, ""},
    };
}

// Both layouts have a null owner here, so no user has to exist for them. One call saves the two as
// separate commands, and removing layout1 must leave layout2 for the last read. Saving an empty
// list must succeed without logging or sending anything.
std::vector<ManagerCase> layoutCases()
{
    return {
        {"save splits the list", [](C& c, H& h) { return c.getLayoutManager()->save(
            {layout(ids::layout1, WmUuid()), layout(ids::layout2, WmUuid())}, h.one()); }, ErrorCode::ok, "",
            {"saveLayout", "saveLayout"}, {"saveLayout", "saveLayout"},
            {"layout.addedOrUpdated " + str(ids::layout1), "layout.addedOrUpdated " + str(ids::layout2)}},
        {"getLayouts", [](C& c, H& h) { return c.getLayoutManager()->getLayouts(h.two<WmLayoutResourceList>()); },
            ErrorCode::ok, "layout1,layout2"},
        {"remove", [](C& c, H& h) { return c.getLayoutManager()->remove(ids::layout1, h.one()); }, ErrorCode::ok, "",
            {"removeLayout"}, {"removeLayout"}, {"layout.removed " + str(ids::layout1)}},
        {"save of an empty list", [](C& c, H& h) { return c.getLayoutManager()->save({}, h.one()); }, ErrorCode::ok},
        {"getLayouts, one left", [](C& c, H& h) { return c.getLayoutManager()->getLayouts(
            h.two<WmLayoutResourceList>()); }, ErrorCode::ok, "layout2"},
    };
}

// Covers a stored object and a message that passes through. The message row expects an empty log
// but a sent command and a signal, which is how the table tells the two apart.
std::vector<ManagerCase> videowallCases()
{
    WmVideoWallControlMessage message;
    ApiVideowallControlMessageData messageData;
    // The number has to come back in the signal text "videowall.controlMessage 9", so the two must
    // be changed together.
    messageData.command = 9;
    messageData.videowallGuid = ids::videowall;
    message.setRecord(messageData);
    return {
        {"save", [](C& c, H& h) { return c.getVideowallManager()->save(videowall(ids::videowall),
            h.two<WmVideoWallResourceList>()); }, ErrorCode::ok, "videowall", {"saveVideowall"}, {"saveVideowall"},
            {"videowall.addedOrUpdated " + str(ids::videowall)}},
        {"getVideowalls", [](C& c, H& h) { return c.getVideowallManager()->getVideowalls(
            h.two<WmVideoWallResourceList>()); }, ErrorCode::ok, "videowall"},
        {"sendControlMessage: sent, never stored", [message](C& c, H& h) {
            return c.getVideowallManager()->sendControlMessage(message, h.one()); }, ErrorCode::ok, "", {},
            {"videowallControl"}, {"videowall.controlMessage 9"}},
        {"remove", [](C& c, H& h) { return c.getVideowallManager()->remove(ids::videowall, h.one()); },
            ErrorCode::ok, "", {"removeVideowall"}, {"removeVideowall"}, {"videowall.removed " + str(ids::videowall)}},
        {"getVideowalls, removed", [](C& c, H& h) { return c.getVideowallManager()->getVideowalls(
            h.two<WmVideoWallResourceList>()); }, ErrorCode::ok, ""},
    };
}

// Works out the effects of a reset from the default rules the program itself provides, so the
// table stays right when their number changes. With n defaults, the log should show 1 + n
// commands, while the sent commands and the signals should number 1 + 2n each. For two defaults
// that is 3, 5 and 5.
std::vector<ManagerCase> ruleCases()
{
    // The reset removes every stored rule (the defaults and ours), then saves the defaults.
    const std::vector<WmBusinessEventRule> defaults = WmBusinessEventRule::getDefaultRules();
    // A log keeps one row per rule: the save of a default rule replaces the row of its removal.
    QStringList resetLogged{"removeBusinessRule"};
    QStringList resetSent{"removeBusinessRule"};
    QStringList resetSignals{"rule.removed " + str(ids::rule)};
    // The lists grow in the order of the defaults and hold ids in their texts, so they are sorted
    // where the row uses them.
    for (const WmBusinessEventRule& defaultRule: defaults)
    {
        resetLogged << "saveBusinessRule";
        resetSent << "removeBusinessRule" << "saveBusinessRule";
        resetSignals << QString("rule.removed " + str(defaultRule.id()))
                     << QString("rule.addedOrUpdated " + str(defaultRule.id()));
    }
    // The rule is deleted midway and saved again just before the reset. Without that second save
    // there would be no rule of the cases for the reset to remove, and the first entry of each
    // list above would be wrong. The read after the reset expects an empty text although the
    // defaults are stored, because their ids have no names in idName().
    return {
        {"save", [](C& c, H& h) { return c.getBusinessEventManager()->save(rule(ids::rule),
            h.two<WmBusinessEventRulePtr>()); }, ErrorCode::ok, "rule", {"saveBusinessRule"}, {"saveBusinessRule"},
            {"rule.addedOrUpdated " + str(ids::rule)}},
        {"getBusinessRules", [](C& c, H& h) { return c.getBusinessEventManager()->getBusinessRules(
            h.two<WmBusinessEventRuleList>()); }, ErrorCode::ok, "rule"},
        {"deleteRule", [](C& c, H& h) { return c.getBusinessEventManager()->deleteRule(ids::rule, h.one()); },
            ErrorCode::ok, "", {"removeBusinessRule"}, {"removeBusinessRule"}, {"rule.removed " + str(ids::rule)}},
        {"broadcastBusinessAction: straight to every peer", [](C& c, H& h) {
            return c.getBusinessEventManager()->broadcastBusinessAction(action(), h.one()); }, ErrorCode::ok, "", {},
            {"broadcastBusinessAction"}, {"rule.gotBroadcastAction true"}},
        {"sendBusinessAction: straight to one peer", [](C& c, H& h) {
            // With a peer given, the sent text carries that peer as its destination, but the
            // signal is the same as for a broadcast to all.
            return c.getBusinessEventManager()->sendBusinessAction(action(), ids::peer, h.one()); }, ErrorCode::ok, "",
            {}, {"execBusinessAction -> peer"}, {"rule.execBusinessAction true"}},
        {"sendBusinessAction to a null peer: every peer", [](C& c, H& h) {
            // A null id gives no destination, so the expected text has no arrow, which is how
            // sentText() writes a command for everyone.
            return c.getBusinessEventManager()->sendBusinessAction(action(), WmUuid(), h.one()); }, ErrorCode::ok, "",
            {}, {"execBusinessAction"}, {"rule.execBusinessAction true"}},
        {"save again", [](C& c, H& h) { return c.getBusinessEventManager()->save(rule(ids::rule),
            h.two<WmBusinessEventRulePtr>()); }, ErrorCode::ok, "rule", {"saveBusinessRule"}, {"saveBusinessRule"},
            {"rule.addedOrUpdated " + str(ids::rule)}},
        {"resetBusinessRules", [](C& c, H& h) { return c.getBusinessEventManager()->resetBusinessRules(h.one()); },
            ErrorCode::ok, "", sorted(resetLogged), sorted(resetSent), sorted(resetSignals), false, QStringList{"*"}},
        {"getBusinessRules after the reset", [](C& c, H& h) { return c.getBusinessEventManager()->getBusinessRules(
            h.two<WmBusinessEventRuleList>()); }, ErrorCode::ok, ""},
    };
}

// Shows that a path identifies a file. Adding "notes/a.txt" a second time replaces "alpha" with
// "gamma", and the following read must return the new bytes. Listing "notes" expects "a.txt" and
// not the file in the deeper folder. Reading an absent or deleted file is expected to succeed with
// empty bytes rather than give an error code.
std::vector<ManagerCase> storedFileCases()
{
    return {
        {"addStoredFile", [](C& c, H& h) { return c.getStoredFileManager()->addStoredFile("notes/a.txt", "alpha",
            h.one()); }, ErrorCode::ok, "", {"addStoredFile"}, {"addStoredFile"}, {"file.added notes/a.txt"}},
        {"addStoredFile in a deeper folder", [](C& c, H& h) { return c.getStoredFileManager()->addStoredFile(
            "notes/deep/b.txt", "beta", h.one()); }, ErrorCode::ok, "", {"addStoredFile"}, {"addStoredFile"},
            {"file.added notes/deep/b.txt"}},
        {"addStoredFile replaces", [](C& c, H& h) { return c.getStoredFileManager()->addStoredFile("notes/a.txt",
            "gamma", h.one()); }, ErrorCode::ok, "", {"addStoredFile"}, {"addStoredFile"}, {"file.added notes/a.txt"}},
        {"getStoredFile", [](C& c, H& h) { return c.getStoredFileManager()->getStoredFile("notes/a.txt",
            h.two<QByteArray>()); }, ErrorCode::ok, "gamma"},
        {"listDirectory", [](C& c, H& h) { return c.getStoredFileManager()->listDirectory("notes",
            h.two<QStringList>()); }, ErrorCode::ok, "a.txt"},
        {"getStoredFile of no file", [](C& c, H& h) { return c.getStoredFileManager()->getStoredFile("notes/none",
            h.two<QByteArray>()); }, ErrorCode::ok, ""},
        {"deleteStoredFile", [](C& c, H& h) { return c.getStoredFileManager()->deleteStoredFile("notes/a.txt",
            h.one()); }, ErrorCode::ok, "", {"removeStoredFile"}, {"removeStoredFile"}, {"file.removed notes/a.txt"}},
        {"getStoredFile, deleted", [](C& c, H& h) { return c.getStoredFileManager()->getStoredFile("notes/a.txt",
            h.two<QByteArray>()); }, ErrorCode::ok, ""},
    };
}

// These commands are passed on without being stored, so the log list of each row is empty and the
// effects show in the sent texts and signals.
std::vector<ManagerCase> updatesCases()
{
    return {
        {"sendUpdatePackageChunk: straight to the peers", [](C& c, H& h) {
            // The signal describes the chunk as length@offset: the five bytes of "12345" at offset
            // 10 give "5@10".
            return c.getUpdatesManager()->sendUpdatePackageChunk("u1", "12345", 10, {ids::peer}, h.one()); },
            ErrorCode::ok, "", {}, {"uploadUpdate -> peer"}, {"updates.updateChunkReceived u1 5@10"}},
        {"sendUpdateUploadResponce", [](C& c, H& h) {
            // The peer here is part of the message and not its destination: it returns in the
            // signal text, while the sent text has no arrow.
            return c.getUpdatesManager()->sendUpdateUploadResponce("u1", ids::peer, 42, h.one()); }, ErrorCode::ok,
            "", {}, {"uploadUpdateResponce"}, {"updates.updateUploadProgress u1 " + str(ids::peer) + " 42"}},
        {"installUpdate: straight to every peer", [](C& c, H& h) {
            return c.getUpdatesManager()->installUpdate("u1", {}, h.one()); }, ErrorCode::ok, "", {},
            {"installUpdate"}, {"updates.updateInstallationRequested u1"}},
    };
}

std::vector<ManagerCase> miscCases()
{
    return {
        {"sendModuleInformation: this server's clients only", [](C& c, H& h) {
            // The false passed in is the false at the end of the signal text.
            return c.getMiscManager()->sendModuleInformation(module(ids::peer), false, h.one()); }, ErrorCode::ok, "",
            {}, {"moduleInfo -> client"}, {"misc.moduleChanged " + str(ids::peer) + " false"}},
        {"sendModuleInformationList", [](C& c, H& h) {
            // The signal text gives the number of modules, 2 for the two in the list, and not
            // their ids.
            return c.getMiscManager()->sendModuleInformationList({module(ids::peer), module(ids::server)}, h.one()); },
            ErrorCode::ok, "", {}, {"moduleInfoList -> client"}, {"misc.gotInitialModules 2"}},
        // Over HTTP the server's host takes the name and saves its own record again, soon
        // after the answer: whether that row is in the log yet is a matter of timing.
        {"changeSystemName", [](C& c, H& h) {
            // The two numbers are told apart by being different: 5 and 6 must come out in the same
            // order in "site 5 6".
            return c.getMiscManager()->changeSystemName("site", 5, 6, h.one()); }, ErrorCode::ok, "", {},
            {"changeSystemName"}, {"misc.systemNameChangeRequested site 5 6"}, false, QStringList{"*"}},
    };
}

// Adds one entry twice, reads it, and removes it again. All rows use the same server and URL, so
// the second add must replace the first entry and the read must find a single one.
std::vector<ManagerCase> discoveryCases()
{
    // The flag appended to this text tells an addition from a removal and isn't the ignore flag of
    // the call. Both additions end in true, although the second passes false, and the removal ends
    // in false, although it passes true.
    const QString changed = QStringLiteral("discovery.discoveryInformationChanged ") + kUrl;
    return {
        {"addDiscoveryInformation", [](C& c, H& h) { return c.getDiscoveryManager()->addDiscoveryInformation(
            ids::server, QUrl(kUrl), true, h.one()); }, ErrorCode::ok, "", {"addDiscoveryInformation"},
            {"addDiscoveryInformation"}, {changed + " true"}},
        {"addDiscoveryInformation again replaces", [](C& c, H& h) {
            return c.getDiscoveryManager()->addDiscoveryInformation(ids::server, QUrl(kUrl), false, h.one()); },
            ErrorCode::ok, "", {"addDiscoveryInformation"}, {"addDiscoveryInformation"}, {changed + " true"}},
        {"getDiscoveryData", [](C& c, H& h) { return c.getDiscoveryManager()->getDiscoveryData(
            h.two<ApiDiscoveryDataList>()); }, ErrorCode::ok, kUrl + " used"},
        {"removeDiscoveryInformation whatever the flag", [](C& c, H& h) {
            // Passes true while the stored entry has false. The read in the next row must still
            // find nothing, so the flag plays no part in choosing what to remove.
            return c.getDiscoveryManager()->removeDiscoveryInformation(ids::server, QUrl(kUrl), true, h.one()); },
            ErrorCode::ok, "", {"removeDiscoveryInformation"}, {"removeDiscoveryInformation"}, {changed + " false"}},
        {"getDiscoveryData, removed", [](C& c, H& h) { return c.getDiscoveryManager()->getDiscoveryData(
            h.two<ApiDiscoveryDataList>()); }, ErrorCode::ok, ""},
        {"discoverPeer: sent, never stored", [](C& c, H& h) {
            // Succeeds with a sent command but without a signal, unlike the other commands of this
            // table.
            return c.getDiscoveryManager()->discoverPeer(QUrl(kUrl), h.one()); }, ErrorCode::ok, "", {},
            {"discoverPeer"}, {}},
    };
}

// The two calls differ in what they cause: reading the time leaves all three lists empty, while
// naming the primary server sends a command.
std::vector<ManagerCase> timeCases()
{
    return {
        {"getCurrentTime: this process's time, no request", [](C& c, H& h) {
            // Even without a request, the call must return a new request id and answer through its
            // handler, because callAndCheckAnswer() checks both for this row as well.
            return c.getTimeManager()->getCurrentTimeImpl(h.two<qint64>()); }, ErrorCode::ok, "time"},
        {"forcePrimaryTimeServer: sent, never stored", [](C& c, H& h) {
            return c.getTimeManager()->forcePrimaryTimeServerImpl(ids::server, h.one()); }, ErrorCode::ok, "", {},
            {"forcePrimaryTimeServer"}, {}},
    };
}

} // namespace

// --- ManagerCall -----------------------------------------------------------------------------

ManagerCall::ManagerCall(): m_state(std::make_shared<State>()) {}

// Stores an answer and wakes the waiting test. A second answer would overwrite the first, but the
// count would then be 2, so a handler that is called twice can still be noticed. All fields change
// under one lock, so a reader never sees the count raised before the rest is in place.
void ManagerCall::record(int requestId, ErrorCode code, const QString& result)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    ++m_state->calls;
    m_state->requestId = requestId;
    m_state->code = code;
    m_state->result = result;
    m_state->cond.notify_all();
}

// The handler keeps a copy of this object, and copies share one State. An answer that arrives
// after the test has dropped its own object thus still has a valid place to go.
impl::OneParamHandlerPtr ManagerCall::one()
{
    // The lambda is mutable because record() isn't const. Calls without a value store an empty
    // text, which matches the empty result in their rows.
    return impl::makeHandler([self = *this](int requestId, ErrorCode code) mutable {
        self.record(requestId, code, QString()); });
}

// Like one(), but for calls that return a value. The value is turned into text while the handler
// runs, so nothing has to keep it alive afterwards and the state needs no type parameter.
template<class Result>
impl::TwoParamHandlerPtr<Result> ManagerCall::two()
{
    return impl::makeHandler<Result>([self = *this](int requestId, ErrorCode code, const Result& value) mutable {
        // The describe() overloads have to stand above this template. For types such as qint64 and
        // QStringList, argument-dependent lookup wouldn't search this namespace later, so an
        // overload added further down wouldn't be found.
        self.record(requestId, code, describe(value)); });
}

// The body of two() is visible in this source alone, so other sources can link just the result
// types listed here. A call with a new result type needs a line in this list and a describe()
// overload that accepts it.
template impl::TwoParamHandlerPtr<WmUuid> ManagerCall::two();
template impl::TwoParamHandlerPtr<QStringList> ManagerCall::two();
template impl::TwoParamHandlerPtr<QByteArray> ManagerCall::two();
template impl::TwoParamHandlerPtr<qint64> ManagerCall::two();
template impl::TwoParamHandlerPtr<WmStreamHubResourcePtr> ManagerCall::two();
template impl::TwoParamHandlerPtr<WmBusinessEventRulePtr> ManagerCall::two();
template impl::TwoParamHandlerPtr<WmVirtualCameraResourceList> ManagerCall::two();
template impl::TwoParamHandlerPtr<WmStreamHubResourceList> ManagerCall::two();
template impl::TwoParamHandlerPtr<WmUserResourceList> ManagerCall::two();
template impl::TwoParamHandlerPtr<WmLayoutResourceList> ManagerCall::two();
template impl::TwoParamHandlerPtr<WmVideoWallResourceList> ManagerCall::two();
template impl::TwoParamHandlerPtr<WmResourceList> ManagerCall::two();
template impl::TwoParamHandlerPtr<WmBusinessEventRuleList> ManagerCall::two();
template impl::TwoParamHandlerPtr<WmCameraHistoryList> ManagerCall::two();
template impl::TwoParamHandlerPtr<WmCameraUserAttributesList> ManagerCall::two();
template impl::TwoParamHandlerPtr<WmStreamHubUserAttributesList> ManagerCall::two();
template impl::TwoParamHandlerPtr<WmResourceTypeList> ManagerCall::two();
template impl::TwoParamHandlerPtr<ApiResourceParamWithRefDataList> ManagerCall::two();
template impl::TwoParamHandlerPtr<ApiResourceStatusDataList> ManagerCall::two();
template impl::TwoParamHandlerPtr<ApiDiscoveryDataList> ManagerCall::two();

// Returns false if no answer came within 60 seconds. The condition is checked before sleeping, so
// an answer that came earlier isn't missed, and a wakeup without an answer goes back to waiting.
// The count doesn't go down, so another wait after an answer returns at once.
bool ManagerCall::wait() const
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    return m_state->cond.wait_for(lock, std::chrono::seconds(60), [this] { return m_state->calls > 0; });
}

// Can be read without waiting: 0 means that no answer has come so far, which is what a refused
// call must show.
int ManagerCall::calls() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->calls;
}

// Belongs to the latest answer, so read it after wait() has returned true. The lock is needed
// because the handler may run on another thread.
int ManagerCall::requestId() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->requestId;
}

ErrorCode ManagerCall::code() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->code;
}

// Returns a copy made under the lock, so the caller's text doesn't change if another answer comes.
QString ManagerCall::result() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->result;
}

// --- the tables --------------------------------------------------------------------------------

std::vector<std::string> managerKinds()
{
    // Each name must also be a key of the map in managerCases(), which gives an empty table for a
    // name it doesn't know.
    return {"camera", "resource", "server", "user", "layout", "videowall", "rule", "storedFile", "updates", "misc",
        "discovery", "time"};
}

// The static map holds functions, not rows, so each call builds a fresh table with its own
// attribute objects. Building also runs ruleCases() anew, which asks for the default rules at that
// time and not at program start.
std::vector<ManagerCase> managerCases(const QString& kind)
{
    static const std::map<QString, std::function<std::vector<ManagerCase>()>> tables = {
        {"camera", cameraCases}, {"resource", resourceCases}, {"server", serverCases}, {"user", userCases},
        {"layout", layoutCases}, {"videowall", videowallCases}, {"rule", ruleCases},
        {"storedFile", storedFileCases}, {"updates", updatesCases}, {"misc", miscCases},
        {"discovery", discoveryCases}, {"time", timeCases},
    };
    const auto it = tables.find(kind);
    return it == tables.end() ? std::vector<ManagerCase>() : it->second();
}

// Writes a sent command the way the tables do. Without destinations it is the bare name, as in
// "installUpdate"; with ids::peer as the destination it becomes "uploadUpdate -> peer".
QString sentText(ApiCommand::Value command, const QSet<WmUuid>& dstPeers)
{
    QString text = ApiCommand::toString(command);
    if (dstPeers.isEmpty())
        return text;
    QStringList names;
    // An id without a name is written in full instead of being dropped, so an unexpected
    // destination makes the comparison fail visibly.
    for (const WmUuid& id: dstPeers)
        names.append(idName(id).isEmpty() ? id.toString() : idName(id));
    // A QSet has no fixed order, so the names are sorted to give the same text each time.
    names.sort();
    return text + QStringLiteral(" -> ") + names.join(QLatin1Char(','));
}

// Picks the commands logged since an earlier reading of the log. With "saveCamera" at 4 and
// "removeCamera" at 5, a lastSequence of 4 gives "removeCamera" alone. The comparison is strict so
// that the row already counted isn't reported again.
QStringList rowsAfter(const std::vector<std::pair<QString, qint32>>& rows, qint32 lastSequence)
{
    QStringList commands;
    for (const auto& [command, sequence]: rows)
    {
        if (sequence > lastSequence)
            commands.append(command);
    }
    // Drops the order of the log, so the expected lists say which commands were logged and how
    // often, not which came first.
    commands.sort();
    return commands;
}

// Finds the highest number wherever it stands, so the rows needn't be in order. Take it before a
// call and pass it to rowsAfter() afterwards. No rows give 0, and every row with a positive number
// then counts as new.
qint32 lastSequence(const std::vector<std::pair<QString, qint32>>& rows)
{
    qint32 last = 0;
    for (const auto& row: rows)
        last = std::max(last, row.second);
    return last;
}

// Runs one row and checks its answer; the log, sent commands and signals are left to the caller.
// Use one lastRequestId for all rows run on a connection, since it carries the id from one call to
// the next.
void callAndCheckAnswer(const ManagerCase& kase, ec2::AbstractECConnection& connection,
    std::vector<ManagerCall>* calls, int* lastRequestId)
{
    ManagerCall call;
    const int requestId = kase.call(connection, call);
    // Stored before any check can end the function. The copy shares its state with the handler, so
    // the caller can look at the count again later and notice an answer that came twice.
    calls->push_back(call);
    // A refused call must return -1 and leave its handler uncalled at this point. It returns
    // before lastRequestId is changed, so -1 doesn't become the base for the next row.
    if (kase.refused)
    {
        EXPECT_EQ(-1, requestId);
        EXPECT_EQ(0, call.calls());
        return;
    }
    // ASSERT ends this function but not the caller, which goes on with its next statement. Without
    // an answer the values below would mean nothing.
    ASSERT_TRUE(call.wait());
    // Ids must grow strictly: after a call with id 7, another 7 fails and 8 passes. Gaps are
    // accepted.
    EXPECT_GT(requestId, *lastRequestId);
    *lastRequestId = requestId;
    // The id given to the handler must be the one the call returned, so that a caller with several
    // open requests can match the answers.
    EXPECT_EQ(requestId, call.requestId());
    EXPECT_EQ(kase.code, call.code());
    EXPECT_EQ(text(kase.result), text(call.result()));
}

} // namespace test
