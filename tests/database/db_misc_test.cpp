// Camera history, bookmark tags, discovery entries and client information.
#include "database_fixture.h"

#include <algorithm>

using namespace ec2;
using test::DatabaseTest;

namespace {

class MiscTest: public DatabaseTest
{
protected:
    // Sends one transaction through the manager inside write(). The command is separate from the
    // payload type, so the same kind of item can be sent with an adding, a removing or an
    // unrelated command.
    template<class T>
    ErrorCode apply(ApiCommand::Value command, const T& params)
    {
        return write([&](WmDbManager& db) { return db.executeTransactionInternal(WmTransaction<T>(command, params)); });
    }
};

ApiCameraServerItemData historyItem(const QString& camera, const WmUuid& server, qint64 timestamp)
{
    ApiCameraServerItemData item;
    item.cameraUniqueId = camera;
    item.serverGuid = server;
    item.timestamp = timestamp;
    return item;
}

// Keeps the names in the order given. Lists used as an expectation must therefore be written in
// sorted order, since they are compared with sorted results.
ApiCameraBookmarkTagDataList tags(std::initializer_list<const char*> names)
{
    ApiCameraBookmarkTagDataList list;
    for (const char* name: names)
    {
        list.emplace_back();
        list.back().name = QString::fromUtf8(name);
    }
    return list;
}

ApiDiscoveryData discovery(const WmUuid& server, const QString& url, bool ignore)
{
    ApiDiscoveryData data;
    data.id = server;
    data.url = url;
    data.ignore = ignore;
    return data;
}

} // namespace

TEST_F(MiscTest, CameraHistory)
{
    const WmUuid s1 = WmUuid::createUuid(), s2 = WmUuid::createUuid();
    // The steps build on each other in one database, and each expectation is the full content of
    // the table after the step. Moving or dropping a step changes what the later ones must expect.
    struct Step
    {
        const char* name;
        ApiCommand::Value command;
        ApiCameraServerItemData item;
        ErrorCode result;
        ApiCameraServerItemDataList expected;
    };
    // A camera and a moment identify an entry when adding: b at 20 first belongs to s1, and adding
    // it for s2 changes the server instead of making a second row. Removal compares the server
    // too, so removing b at 20 for s1 then leaves the s2 row alone.
    const Step steps[] = {
        {"add", ApiCommand::addCameraHistoryItem, historyItem("b", s1, 20), ErrorCode::ok, {historyItem("b", s1, 20)}},
        {"add twice", ApiCommand::addCameraHistoryItem, historyItem("b", s1, 20), ErrorCode::ok,
            {historyItem("b", s1, 20)}},
        {"grouped by camera, oldest first", ApiCommand::addCameraHistoryItem, historyItem("a", s2, 30), ErrorCode::ok,
            {historyItem("a", s2, 30), historyItem("b", s1, 20)}},
        {"older", ApiCommand::addCameraHistoryItem, historyItem("b", s2, 10), ErrorCode::ok,
            {historyItem("a", s2, 30), historyItem("b", s2, 10), historyItem("b", s1, 20)}},
        {"same camera and moment from another server replaces", ApiCommand::addCameraHistoryItem,
            historyItem("b", s2, 20), ErrorCode::ok,
            {historyItem("a", s2, 30), historyItem("b", s2, 10), historyItem("b", s2, 20)}},
        {"remove with another server removes nothing", ApiCommand::removeCameraHistoryItem, historyItem("b", s1, 20),
            ErrorCode::ok, {historyItem("a", s2, 30), historyItem("b", s2, 10), historyItem("b", s2, 20)}},
        {"remove", ApiCommand::removeCameraHistoryItem, historyItem("b", s2, 20), ErrorCode::ok,
            {historyItem("a", s2, 30), historyItem("b", s2, 10)}},
        {"another command writes nothing", ApiCommand::getCameraHistoryItems, historyItem("c", s1, 1),
            ErrorCode::unsupported, {historyItem("a", s2, 30), historyItem("b", s2, 10)}},
    };
    for (const Step& step: steps)
    {
        EXPECT_EQ(apply(step.command, step.item), step.result) << step.name;
        // Compared without sorting, because the order is part of the contract here: by camera,
        // then by timestamp.
        EXPECT_EQ(readAll<ApiCameraServerItemDataList>(), step.expected) << step.name;
    }
}

TEST_F(MiscTest, BookmarkTags)
{
    // The reader's order is not checked for tags, so the result is sorted first. QString compares
    // by character code, which puts "Car" before "car".
    const auto sorted = [](ApiCameraBookmarkTagDataList list)
    {
        std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        return list;
    };
    struct Step
    {
        const char* name;
        ApiCommand::Value command;
        ApiCameraBookmarkTagDataList tags;
        ApiCameraBookmarkTagDataList expected;
    };
    // Upper and lower case are different tags. Of the three names to remove only "car" exists in
    // that exact form; "DOOR" and "missing" match nothing, and that is no error.
    const Step steps[] = {
        {"add", ApiCommand::addCameraBookmarkTags, tags({"door", "car", "Car"}), tags({"Car", "car", "door"})},
        {"existing tags stay once", ApiCommand::addCameraBookmarkTags, tags({"door", "x"}),
            tags({"Car", "car", "door", "x"})},
        {"remove matches exactly", ApiCommand::removeCameraBookmarkTags, tags({"car", "DOOR", "missing"}),
            tags({"Car", "door", "x"})},
    };
    for (const Step& step: steps)
    {
        EXPECT_EQ(apply(step.command, step.tags), ErrorCode::ok) << step.name;
        EXPECT_EQ(sorted(readAll<ApiCameraBookmarkTagDataList>()), step.expected) << step.name;
    }

    // A failing tag ends the list and the caller's rollback undoes the ones before it.
    ASSERT_TRUE(QSqlQuery(manager->db()).exec(QStringLiteral(
        "CREATE TRIGGER injected_fault BEFORE INSERT ON vms_camera_bookmark_tag WHEN NEW.name = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'injected fault'); END")));
    // "new" is inserted, then the trigger aborts "bad". RAISE(ABORT) undoes only the failing
    // statement, so without the rollback of the whole transaction "new" would stay in the table.
    EXPECT_EQ(apply(ApiCommand::addCameraBookmarkTags, tags({"new", "bad", "never"})), ErrorCode::dbError);
    EXPECT_EQ(sorted(readAll<ApiCameraBookmarkTagDataList>()), tags({"Car", "door", "x"}));
}

TEST_F(MiscTest, DiscoveryEntries)
{
    const WmUuid s1 = WmUuid::createUuid(), s2 = WmUuid::createUuid();
    const QString a = QStringLiteral("http://127.0.0.1:7001"), b = QStringLiteral("http://127.0.0.2:7001");
    // The server ids are random, so which of s1 and s2 comes first changes from run to run. Both
    // the result and the expectation are sorted by id and address before they are compared.
    const auto sorted = [](ApiDiscoveryDataList list)
    {
        std::sort(list.begin(), list.end(),
            [](const auto& x, const auto& y) { return std::tie(x.id, x.url) < std::tie(y.id, y.url); });
        return list;
    };
    struct Step
    {
        const char* name;
        ApiCommand::Value command;
        ApiDiscoveryData data;
        ApiDiscoveryDataList expected;
    };
    // Server and address together identify an entry. Adding a known pair only changes its flag,
    // from false to true for s1 and a. The removal is sent with ignore false although the stored
    // flag is true, so the flag plays no part in finding the row.
    const Step steps[] = {
        {"add", ApiCommand::addDiscoveryInformation, discovery(s1, a, false), {discovery(s1, a, false)}},
        {"a second address", ApiCommand::addDiscoveryInformation, discovery(s1, b, true),
            {discovery(s1, a, false), discovery(s1, b, true)}},
        {"the same address of another server", ApiCommand::addDiscoveryInformation, discovery(s2, a, false),
            {discovery(s1, a, false), discovery(s1, b, true), discovery(s2, a, false)}},
        {"a known pair takes the new flag", ApiCommand::addDiscoveryInformation, discovery(s1, a, true),
            {discovery(s1, a, true), discovery(s1, b, true), discovery(s2, a, false)}},
        {"remove by server and address", ApiCommand::removeDiscoveryInformation, discovery(s1, b, false),
            {discovery(s1, a, true), discovery(s2, a, false)}},
        {"another command writes nothing", ApiCommand::discoverPeer, discovery(s2, b, false),
            {discovery(s1, a, true), discovery(s2, a, false)}},
    };
    for (const Step& step: steps)
    {
        // Every step expects ok, even the unrelated command, unlike the camera history, where such
        // a command is answered with unsupported.
        EXPECT_EQ(apply(step.command, step.data), ErrorCode::ok) << step.name;
        EXPECT_EQ(sorted(readAll<ApiDiscoveryDataList>()), sorted(step.expected)) << step.name;
    }
}

// Saving under a known id must replace the whole row. Fields left unset in the new data must not
// keep their earlier values.
TEST_F(MiscTest, ClientInformationIsReplacedWhole)
{
    ApiClientInfoData first;
    first.id = WmUuid::createUuid();
    first.parentId = WmUuid::createUuid();
    first.skin = QStringLiteral("dark");
    first.systemInfo = QStringLiteral("linux x64");
    first.cpuArchitecture = QStringLiteral("x86_64");
    first.cpuModelName = QStringLiteral("cpu");
    // 16 times 2^30 is 17179869184, which does not fit in 32 bits, so a narrower column or
    // conversion would show up.
    first.phisicalMemory = 16LL << 30;
    first.openGLVersion = QStringLiteral("4.6");
    first.openGLVendor = QStringLiteral("vendor");
    first.openGLRenderer = QStringLiteral("renderer");
    first.fullVersion = QStringLiteral("2.3.0.1");
    first.systemRuntime = QStringLiteral("runtime");
    // Same content under a different id: it must survive the second save of the first client, so
    // the replacement has to go by id and not by parentId or any other field.
    ApiClientInfoData other = first;
    other.id = WmUuid::createUuid();
    ASSERT_EQ(apply(ApiCommand::saveClientInfo, first), ErrorCode::ok);
    ASSERT_EQ(apply(ApiCommand::saveClientInfo, other), ErrorCode::ok);

    // Only the two ids and the skin are set. Everything else stays at its default, which makes old
    // values left in the row visible.
    ApiClientInfoData second;
    second.id = first.id;
    second.parentId = first.parentId;
    second.skin = QStringLiteral("light");
    ASSERT_EQ(apply(ApiCommand::saveClientInfo, second), ErrorCode::ok);

    EXPECT_EQ(read<ApiClientInfoDataList>(first.id), ApiClientInfoDataList{second});
    ApiClientInfoDataList all{second, other};
    // The readers return the clients in order of id, so the expectation is sorted the same way;
    // the ids are random.
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    EXPECT_EQ(readAll<ApiClientInfoDataList>(), all);
    // A null id means no filter and gives every client, while an unknown id gives an empty list.
    EXPECT_EQ(read<ApiClientInfoDataList>(WmUuid()), all);
    EXPECT_TRUE(read<ApiClientInfoDataList>(WmUuid::createUuid()).empty());
}
