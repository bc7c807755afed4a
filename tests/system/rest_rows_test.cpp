// The REST rows of the commands a client's query processor sends beside the others:
// removeCamera, addCameraBookmarkTags, removeCameraBookmarkTags and removeResourceParams
// as updates, getStatusList as a query with "id", each through a running server and its
// database, with the log rows the updates leave.
#include "system_fixture.h"

#include <algorithm>

namespace test {
namespace {

using namespace ec2;

// Posts updates to a running server and judges them by what a later query returns and by the rows
// the transaction log holds. The helpers build the records to send and bring answers into a form
// that can be compared. Some updates go out as plain JSON records and others as a whole UBJSON
// transaction, and both must take effect. Log counts are absolute, so they need a log that starts
// without rows of the command under test.
class RestRowsTest: public SystemTest
{
protected:
    // Matches the command a row was logged under, which need not be the one posted:
    // removeResourceParams is found as removeResourceParam. Rows keep the order in which the log
    // lists them.
    ApiTransactionDataList logRowsOfCommand(ApiCommand::Value command)
    {
        ApiTransactionDataList rows;
        for (const ApiTransactionData& row: query<ApiTransactionDataList>(QStringLiteral("ec2/getTransactionLog")))
        {
            if (row.tran.command == command)
                rows.push_back(row);
        }
        return rows;
    }

    // Sorted so that the order in which the server lists tags does not matter; duplicates stay, so
    // a tag stored twice fails the comparison.
    static std::vector<QString> tagNames(const ApiCameraBookmarkTagDataList& tags)
    {
        std::vector<QString> names;
        for (const ApiCameraBookmarkTagData& tag: tags)
            names.push_back(tag.name);
        std::sort(names.begin(), names.end());
        return names;
    }

    static ApiCameraBookmarkTagDataList tags(std::initializer_list<const char*> names)
    {
        ApiCameraBookmarkTagDataList result;
        for (const char* name: names)
        {
            ApiCameraBookmarkTagData tag;
            tag.name = QLatin1String(name);
            result.push_back(tag);
        }
        return result;
    }

    static ApiResourceParamWithRefData param(const WmUuid& resource, const char* name, const char* value)
    {
        ApiResourceParamWithRefData result;
        result.resourceId = resource;
        result.name = QLatin1String(name);
        result.value = QLatin1String(value);
        return result;
    }
};

TEST_F(RestRowsTest, removeCameraRemovesTheCameraUnderItsOwnCommand)
{
    const ApiCameraData kept = camera(QStringLiteral("kept"));
    const ApiCameraData removed = camera(QStringLiteral("removed"));
    ASSERT_EQ(200, postJson(ApiCommand::saveCameras, ApiCameraDataList{kept, removed}).status);

    EXPECT_EQ(200, postJson(ApiCommand::removeCamera, ApiIdData(removed.id)).status);
    // With two cameras saved, a removal that takes too much shows as well as one that does
    // nothing.
    const auto cameras = query<ApiCameraDataList>(QStringLiteral("ec2/getCameras"));
    ASSERT_EQ(1u, cameras.size());
    EXPECT_EQ(kept.id, cameras.front().id);
    const auto rows = logRowsOfCommand(ApiCommand::removeCamera);
    // Stops the test on an empty list, where front() would be undefined. The row is tied to the
    // removed camera by its tranGuid.
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(removed.id, rows.front().tranGuid);

    // The whole transaction in UBJSON, as a client sends it.
    EXPECT_EQ(200, postUbjson(ApiCommand::removeCamera,
        WmTransaction<ApiIdData>(ApiCommand::removeCamera, ApiIdData(kept.id))).status);
    EXPECT_TRUE(query<ApiCameraDataList>(QStringLiteral("ec2/getCameras")).empty());
    // An update is not served to GET, though the same command was taken by POST twice above.
    EXPECT_EQ(400, get(QStringLiteral("ec2/removeCamera")).status);
}

TEST_F(RestRowsTest, removeCameraCannotRemoveAUser)
{
    addUser(QStringLiteral("operator"), QStringLiteral("operator pw"));
    const ApiUserData other = addUser(QStringLiteral("viewer"), QStringLiteral("viewer pw"));
    const ApiCameraData door = camera(QStringLiteral("door"));
    ASSERT_EQ(200, postJson(ApiCommand::saveCamera, door).status);

    // Every removal by id deletes the base row of what the id names: another user's id is refused.
    const Answer refused = postJson(ApiCommand::removeCamera, ApiIdData(other.id), QStringLiteral("operator"));
    EXPECT_EQ(403, refused.status);
    const auto users = query<ApiUserDataList>(QStringLiteral("ec2/getUsers"));
    // Looks at the data too, since the 403 alone would not show that the user is still there.
    EXPECT_TRUE(std::any_of(users.begin(), users.end(), [&](const ApiUserData& u) { return u.id == other.id; }));

    // The same user may remove a camera with this command, so the 403 came from what the id names
    // and not from the command.
    EXPECT_EQ(200, postJson(ApiCommand::removeCamera, ApiIdData(door.id), QStringLiteral("operator")).status);
    EXPECT_TRUE(query<ApiCameraDataList>(QStringLiteral("ec2/getCameras")).empty());
}

TEST_F(RestRowsTest, bookmarkTagsAreAddedAndRemovedAsOneTransaction)
{
    ASSERT_EQ(200, postJson(ApiCommand::addCameraBookmarkTags, tags({"door", "car", "night"})).status);
    EXPECT_EQ((std::vector<QString>{QStringLiteral("car"), QStringLiteral("door"), QStringLiteral("night")}),
        tagNames(query<ApiCameraBookmarkTagDataList>(QStringLiteral("ec2/getCameraBookmarkTags"))));
    // Three names, one row: the list is logged whole, unlike the parameters in the next test.
    EXPECT_EQ(1u, logRowsOfCommand(ApiCommand::addCameraBookmarkTags).size());

    ASSERT_EQ(200, postUbjson(ApiCommand::removeCameraBookmarkTags,
        WmTransaction<ApiCameraBookmarkTagDataList>(ApiCommand::removeCameraBookmarkTags, tags({"car", "night"}))).status);
    EXPECT_EQ(std::vector<QString>{QStringLiteral("door")},
        tagNames(query<ApiCameraBookmarkTagDataList>(QStringLiteral("ec2/getCameraBookmarkTags"))));
    EXPECT_EQ(1u, logRowsOfCommand(ApiCommand::removeCameraBookmarkTags).size());
}

TEST_F(RestRowsTest, removeResourceParamsRemovesEachNamedParameter)
{
    const ApiCameraData door = camera(QStringLiteral("door"));
    ASSERT_EQ(200, postJson(ApiCommand::saveCamera, door).status);
    ASSERT_EQ(200, postJson(ApiCommand::setResourceParams, ApiResourceParamWithRefDataList{
        param(door.id, "fps", "25"), param(door.id, "codec", "h264"), param(door.id, "zoom", "2")}).status);
    const QString paramsOfDoor = QStringLiteral("ec2/getResourceParams?id=") + door.id.toString();
    ASSERT_EQ(3u, query<ApiResourceParamWithRefDataList>(paramsOfDoor).size());

    // Takes the first and last of three parameters, so neither clearing the whole resource nor
    // stopping after one removal passes.
    EXPECT_EQ(200, postJson(ApiCommand::removeResourceParams, ApiResourceParamWithRefDataList{
        param(door.id, "fps", "25"), param(door.id, "zoom", "2")}).status);
    const auto left = query<ApiResourceParamWithRefDataList>(paramsOfDoor);
    ASSERT_EQ(1u, left.size());
    EXPECT_EQ(QStringLiteral("codec"), left.front().name);
    // Split into single removals, one log row each.
    EXPECT_EQ(2u, logRowsOfCommand(ApiCommand::removeResourceParam).size());
    // A row of the posted command beside the two single ones would mean the same change was logged
    // twice.
    EXPECT_TRUE(logRowsOfCommand(ApiCommand::removeResourceParams).empty());
}

TEST_F(RestRowsTest, getStatusListReadsOneStatusByIdOrAll)
{
    const ApiCameraData door = camera(QStringLiteral("door"));
    const ApiCameraData gate = camera(QStringLiteral("gate"));
    ASSERT_EQ(200, postJson(ApiCommand::saveCameras, ApiCameraDataList{door, gate}).status);
    ApiResourceStatusData online;
    online.id = door.id;
    online.status = Wm::ResourceStatus::online;
    ASSERT_EQ(200, postJson(ApiCommand::setResourceStatus, online).status);
    // A status different from the other camera's, so an answer that mixed the two up could not
    // pass.
    ApiResourceStatusData recording;
    recording.id = gate.id;
    recording.status = Wm::ResourceStatus::recording;
    ASSERT_EQ(200, postJson(ApiCommand::setResourceStatus, recording).status);

    const auto one = query<ApiResourceStatusDataList>(QStringLiteral("ec2/getStatusList?id=") + door.id.toString());
    ASSERT_EQ(1u, one.size());
    EXPECT_EQ(online, one.front());

    // Searched rather than counted, as the full list may hold statuses of other resources.
    const auto all = query<ApiResourceStatusDataList>(QStringLiteral("ec2/getStatusList"));
    EXPECT_TRUE(std::find(all.begin(), all.end(), online) != all.end());
    EXPECT_TRUE(std::find(all.begin(), all.end(), recording) != all.end());
    // An unknown id must give an empty list, not fall back to the full one.
    EXPECT_TRUE(query<ApiResourceStatusDataList>(
        QStringLiteral("ec2/getStatusList?id=") + WmUuid::createUuid().toString()).empty());

    const Answer csv = get(QStringLiteral("ec2/getStatusList?format=csv&id=") + gate.id.toString());
    EXPECT_EQ(200, csv.status);
    // CSV writes the status as a number, 3 for recording, and ends the last row with CR LF too.
    EXPECT_EQ(QByteArray("id,status\r\n") + gate.id.toByteArray() + ",3\r\n", csv.body);
    // The reverse of GET on removeCamera: a query refuses POST.
    EXPECT_EQ(400, post(QStringLiteral("ec2/getStatusList"), "application/json", "{}").status);
}

} // namespace
} // namespace test
