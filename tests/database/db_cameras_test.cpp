/*
 * Saves cameras, their user attributes and their schedule tasks through the database manager, then
 * checks the result both as objects read back and as rows counted with SQL. The builder functions
 * produce complete records, so a comparison of whole objects also notices a field lost on the way
 * to or from the tables. A camera and its attributes are saved by separate calls and joined by the
 * camera's id alone. Expected lists of several cameras are put in id order before they are
 * compared with what a reader returns.
 */
#include "database_fixture.h"

#include <algorithm>

using namespace ec2;
using test::DatabaseTest;

namespace {

// Each call makes a new id, so two calls with one name give two different cameras. The texts built
// from the name tell cameras apart in a comparison: "cam" gives the group name "group of cam" and
// the physical id "phys-cam".
ApiCameraData makeCamera(const WmUuid& server, const QString& name)
{
    ApiCameraData camera;
    camera.id = WmUuid::createUuid();
    camera.parentId = server;
    camera.typeId = WmUuid::fromArbitraryData("Camera-");
    camera.name = name;
    camera.url = QStringLiteral("rtsp://127.0.0.1/") + name;
    camera.vendor = QStringLiteral("vendor");
    camera.manuallyAdded = true;
    camera.groupName = QStringLiteral("group of ") + name;
    camera.groupId = QStringLiteral("g1");
    camera.mac = QStringLiteral("00-11-22-33-44-55");
    camera.model = QStringLiteral("model");
    camera.statusFlags = 3;
    camera.physicalId = QStringLiteral("phys-") + name;
    return camera;
}

// Tasks differ only in start, end and day. The end is derived: task(100, 3) runs from 100 to 3700
// on day 3.
ApiScheduleTaskData task(int start, int day)
{
    ApiScheduleTaskData t;
    t.startTime = start;
    t.endTime = start + 3600;
    t.recordAudio = true;
    t.recordingType = Wm::RecordingType::motionOnly;
    t.dayOfWeek = day;
    t.beforeThreshold = 5;
    t.afterThreshold = 10;
    t.streamQuality = Wm::StreamQuality::high;
    t.fps = 15;
    return t;
}

// The preferred server id is random, so two calls with equal arguments give unequal records. A
// test that compares must keep the record it saved.
ApiCameraAttributesData makeAttributes(const WmUuid& camera, const QString& name, ApiScheduleTaskDataList tasks)
{
    ApiCameraAttributesData a;
    a.cameraID = camera;
    a.cameraName = name;
    // An empty camera name empties the group name too, which gives attributes that override
    // neither of the camera's own texts.
    a.userDefinedGroupName = name.isEmpty() ? QString() : QStringLiteral("user group");
    a.audioEnabled = true;
    a.controlEnabled = true;
    a.motionMask = "0,0,0,10,10";
    a.scheduleEnabled = true;
    a.motionType = Wm::MotionType::software;
    a.secondaryStreamQuality = Wm::SecondStreamQuality::high;
    a.dewarpingParams = "{}";
    a.minArchiveDays = 1;
    a.maxArchiveDays = 30;
    a.preferedServerId = WmUuid::createUuid();
    a.failoverPriority = Wm::FailoverPriority::high;
    a.scheduleTasks = std::move(tasks);
    return a;
}

// Lists are compared element by element, so this order has to agree with the order in which the
// readers return rows.
template<class T>
void sortById(std::vector<T>* list)
{
    std::sort(list->begin(), list->end(), [](const T& a, const T& b) { return a.id < b.id; });
}

class CamerasTest: public DatabaseTest
{
protected:
    ErrorCode saveCamera(const ApiCameraData& camera)
    {
        return write([&](WmDbManager& db) { return db.saveCamera(camera); });
    }

    ErrorCode saveAttributes(const ApiCameraAttributesData& attributes)
    {
        return write([&](WmDbManager& db) { return db.saveCameraUserAttributes(attributes); });
    }

    // The fixture is built anew for each test, and so are these ids. No server is saved under
    // them; cameras only carry them as parentId.
    WmUuid server = WmUuid::createUuid();
    WmUuid otherServer = WmUuid::createUuid();
};

} // namespace

TEST_F(CamerasTest, SaveAgainUpdatesBaseRowInPlaceAndReplacesCameraRow)
{
    ApiCameraData camera = makeCamera(server, QStringLiteral("cam"));
    ASSERT_EQ(saveCamera(camera), ErrorCode::ok);
    // The administrator has a row in this table as well. With one camera saved, excluding that
    // name leaves just the camera's row.
    const int internalId = scalar(QStringLiteral("SELECT id FROM vms_resource WHERE name != 'admin'")).toInt();
    EXPECT_EQ(scalar(QStringLiteral("SELECT resource_ptr_id FROM vms_camera")).toInt(), internalId);

    camera.model = QStringLiteral("model 2");
    camera.name = QStringLiteral("renamed");
    ASSERT_EQ(saveCamera(camera), ErrorCode::ok);
    // The camera row points at this id through resource_ptr_id, so the second save has to keep it
    // even though the name has changed.
    EXPECT_EQ(scalar(QStringLiteral("SELECT id FROM vms_resource WHERE name != 'admin'")).toInt(), internalId);
    EXPECT_EQ(count(QStringLiteral("vms_camera")), 1);
    EXPECT_EQ(read<ApiCameraDataList>(), ApiCameraDataList{camera});
}

TEST_F(CamerasTest, ReadersFilterByOwningServer)
{
    ApiCameraDataList mine{makeCamera(server, QStringLiteral("a")), makeCamera(server, QStringLiteral("b"))};
    const ApiCameraData foreign = makeCamera(otherServer, QStringLiteral("c"));
    for (const auto& camera: {mine[0], mine[1], foreign})
    {
        ASSERT_EQ(saveCamera(camera), ErrorCode::ok);
        ASSERT_EQ(saveAttributes(makeAttributes(camera.id, camera.name, {task(0, 1)})), ErrorCode::ok);
    }
    // Sorted only after the saves: the ids are random, so the rows went in without regard to id
    // order.
    sortById(&mine);
    ApiCameraDataList all{mine[0], mine[1], foreign};
    sortById(&all);

    EXPECT_EQ(read<ApiCameraDataList>(server), mine);
    EXPECT_EQ(read<ApiCameraDataList>(), all);
    EXPECT_EQ(read<ApiCameraDataExList>(server).size(), 2u);
    EXPECT_EQ(read<ApiCameraDataExList>().size(), 3u);
    EXPECT_EQ(read<ApiCameraAttributesDataList>(otherServer).size(), 1u);
    EXPECT_EQ(read<ApiCameraAttributesDataList>().size(), 3u);
    ApiScheduleTaskWithRefDataList tasks;
    {
        // The manager is called directly here, so the test takes its lock itself. The inner scope
        // releases it before the checks below, also when the ASSERT leaves the test early.
        QWriteLocker lock(&manager->lock());
        ASSERT_EQ(manager->getScheduleTasks(otherServer, tasks), ErrorCode::ok);
    }
    ASSERT_EQ(tasks.size(), 1u);
    // A task read this way names its camera's id as its source.
    EXPECT_EQ(tasks[0].sourceId, foreign.id);
}

// The cases build on each other: each save meets the rows left by the one before. After the second
// case the table must hold 1 task, not 3 + 1.
TEST_F(CamerasTest, AttributesReplacedAsAWhole)
{
    const ApiCameraData camera = makeCamera(server, QStringLiteral("cam"));
    ASSERT_EQ(saveCamera(camera), ErrorCode::ok);

    struct Case
    {
        const char* name;
        ApiScheduleTaskDataList tasks;
    };
    // The starts 100, 0, 50 are sorted neither by time nor by day, so the comparison passes only
    // if the reader keeps the list's order.
    const Case cases[] = {
        {"three tasks in list order", {task(100, 3), task(0, 1), task(50, 2)}},
        {"a second save leaves only its own tasks", {task(7, 7)}},
        {"an empty list leaves no schedule rows", {}},
        {"tasks again after none", {task(1, 1), task(2, 2)}},
    };
    // Zero is also what toInt gives for a missing value, so the first pass fails if no row was
    // written.
    int previousId = 0;
    for (const Case& c: cases)
    {
        const ApiCameraAttributesData attributes = makeAttributes(camera.id, QStringLiteral("user name"), c.tasks);
        ASSERT_EQ(saveAttributes(attributes), ErrorCode::ok) << c.name;

        EXPECT_EQ(count(QStringLiteral("vms_camera_user_attributes")), 1) << c.name;
        const int id = scalar(QStringLiteral("SELECT id FROM vms_camera_user_attributes")).toInt();
        EXPECT_NE(id, previousId) << c.name << ": a replaced row gets a new id";
        previousId = id;
        EXPECT_EQ(count(QStringLiteral("vms_scheduletask")), int(c.tasks.size())) << c.name;
        EXPECT_EQ(read<ApiCameraAttributesDataList>(), ApiCameraAttributesDataList{attributes}) << c.name;
    }
}

// The attributes are saved without any camera. The plain SQL delete bypasses the manager's own
// removal code, so only the database itself can take the tasks away.
TEST_F(CamerasTest, ScheduleRowsCascadeWithTheirAttributes)
{
    const ApiCameraData camera = makeCamera(server, QStringLiteral("cam"));
    ASSERT_EQ(saveAttributes(makeAttributes(camera.id, QString(), {task(0, 1), task(1, 2)})), ErrorCode::ok);
    // Without this check the final count of 0 would also pass if no task had ever been stored.
    ASSERT_EQ(count(QStringLiteral("vms_scheduletask")), 2);
    ASSERT_TRUE(WmDbHelper::execSQLQuery(QStringLiteral("DELETE FROM vms_camera_user_attributes"), manager->db()));
    EXPECT_EQ(count(QStringLiteral("vms_scheduletask")), 0);
}

TEST_F(CamerasTest, CamerasWithAttributes)
{
    const ApiCameraData plain = makeCamera(server, QStringLiteral("plain"));
    const ApiCameraData named = makeCamera(server, QStringLiteral("named"));
    const ApiCameraData unnamed = makeCamera(server, QStringLiteral("unnamed"));
    const ApiCameraAttributesData namedAttributes =
        makeAttributes(named.id, QStringLiteral("user name"), {task(0, 1), task(5, 2)});
    const ApiCameraAttributesData unnamedAttributes = makeAttributes(unnamed.id, QString(), {});
    ApiResourceParamWithRefData param;
    param.resourceId = named.id;
    param.name = QStringLiteral("firmware");
    param.value = QStringLiteral("1.0");
    ApiResourceStatusData status;
    status.id = named.id;
    status.status = Wm::ResourceStatus::recording;
    ASSERT_EQ(write([&](WmDbManager& db)
        {
            for (const auto& camera: {plain, named, unnamed})
                db.saveCamera(camera);
            db.saveCameraUserAttributes(namedAttributes);
            db.saveCameraUserAttributes(unnamedAttributes);
            db.insertAddParam(param);
            return db.setResourceStatus(status);
        }), ErrorCode::ok);

    // What the reader gives for each camera.
    ApiCameraDataEx plainEx;
    static_cast<ApiCameraData&>(plainEx) = plain; // no attributes row: defaults, own name and group

    ApiCameraDataEx namedEx;
    static_cast<ApiCameraData&>(namedEx) = named;
    static_cast<ApiCameraAttributesData&>(namedEx) = namedAttributes;
    namedEx.cameraID = WmUuid(); // the attribute part's id and names are not read
    namedEx.cameraName.clear();
    namedEx.userDefinedGroupName.clear();
    // The user's texts win over the camera's: "user name" replaces "named", and "user group"
    // replaces "group of named".
    namedEx.name = namedAttributes.cameraName;
    namedEx.groupName = namedAttributes.userDefinedGroupName;
    // Status and parameter were stored for this camera only; the other two are expected with the
    // defaults.
    namedEx.status = Wm::ResourceStatus::recording;
    namedEx.addParams = {param};

    // Empty user texts replace nothing, so the name stays "unnamed" and the group "group of
    // unnamed", while the other attributes, such as the 30 archive days, still come from the
    // stored row.
    ApiCameraDataEx unnamedEx;
    static_cast<ApiCameraData&>(unnamedEx) = unnamed;
    static_cast<ApiCameraAttributesData&>(unnamedEx) = unnamedAttributes;
    unnamedEx.cameraID = WmUuid();
    unnamedEx.cameraName.clear();
    unnamedEx.userDefinedGroupName.clear();

    ApiCameraDataExList expected{plainEx, namedEx, unnamedEx};
    sortById(&expected);
    const ApiCameraDataExList actual = read<ApiCameraDataExList>(server);
    // Must stop the test on a mismatch, because the loop indexes both lists by the expected size.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(actual[i], expected[i]) << actual[i].name.toStdString();
}

TEST_F(CamerasTest, RemoveCamera)
{
    const ApiCameraData camera = makeCamera(server, QStringLiteral("cam"));
    ASSERT_EQ(saveCamera(camera), ErrorCode::ok);
    ASSERT_EQ(saveAttributes(makeAttributes(camera.id, QString(), {task(0, 1)})), ErrorCode::ok);

    // Removing an id that no camera has counts as success and leaves the stored camera alone.
    EXPECT_EQ(write([](WmDbManager& db) { return db.removeCamera(WmUuid::createUuid()); }), ErrorCode::ok);
    EXPECT_EQ(count(QStringLiteral("vms_camera")), 1);

    EXPECT_EQ(write([&](WmDbManager& db) { return db.removeCamera(camera.id); }), ErrorCode::ok);
    EXPECT_EQ(count(QStringLiteral("vms_camera")), 0);
    // The base row has to go together with the camera row; the filter leaves out the
    // administrator, who stays.
    EXPECT_EQ(count(QStringLiteral("vms_resource WHERE name != 'admin'")), 0);
    EXPECT_EQ(count(QStringLiteral("vms_camera_user_attributes")), 1) << "attributes are removed apart";
}
