// What a server says about camera locks: its own id when the camera is its to insert,
// update or record, nothing otherwise; and which answers the lock holder accepts.
#include "locks/mutex_camera_data_handler.h"

#include "common/resource/wm_resource_pool.h"
#include "common/identity/wm_common_module.h"

#include <gtest/gtest.h>

namespace {

using ec2::WmMutexCameraDataHandler;

// Gives each test a local server identity, one online and one offline server, and cameras that
// differ in parent, preferred server and flags. Tests reach a camera by the physical id that
// follows the prefix in a lock name.
class MutexCameraDataHandlerTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The module id is shared by the whole process, so it is read before being replaced;
        // TearDown puts it back for the tests that follow.
        m_previousId = WmCommonModule::instance()->moduleGUID();
        WmCommonModule::instance()->setModuleGUID(m_local);
        addServer(m_onlineServer, Wm::ResourceStatus::online);
        addServer(m_offlineServer, Wm::ResourceStatus::offline);
        // The parent is another server, so only the preferred id ties this camera to the local
        // one.
        addCamera("PREFERRED", m_offlineServer, m_local, 0);
        addCamera("OWN", m_local, WmUuid(), 0);
        addCamera("ON_ONLINE", m_onlineServer, WmUuid(), 0);
        addCamera("ON_OFFLINE", m_offlineServer, WmUuid(), 0);
        // Local as both parent and preferred server, so the flag alone can account for an empty
        // answer to an update lock.
        addCamera("FOREIGN", m_local, m_local, WmMutexCameraDataHandler::kForeignCameraFlag);
    }

    void TearDown() override { WmCommonModule::instance()->setModuleGUID(m_previousId); }

    void addServer(const WmUuid& id, Wm::ResourceStatus status)
    {
        auto server = WmResourcePtr(new WmVirtualCameraResource()); // any resource with a status
        ec2::ApiResourceData data;
        data.id = id;
        server->setResourceData(data);
        server->setStatus(status);
        m_pool.addResource(server);
    }

    void addCamera(const QString& physicalId, const WmUuid& parent, const WmUuid& preferred, quint32 flags)
    {
        auto camera = QSharedPointer<WmVirtualCameraResource>::create();
        ec2::ApiCameraData record;
        // The resource id is random because no test looks a camera up by it.
        record.id = WmUuid::createUuid();
        record.parentId = parent;
        record.physicalId = physicalId;
        camera->setRecord(record);
        camera->setPreferedServerId(preferred);
        camera->setFlags(flags);
        m_pool.addResource(camera);
    }

    const WmUuid m_local = WmUuid::createUuid();
    const WmUuid m_other = WmUuid::createUuid();
    const WmUuid m_onlineServer = WmUuid::createUuid();
    // GoogleTest builds a new fixture for every test, so these ids differ each time and no state
    // carries over in the pool.
    const WmUuid m_offlineServer = WmUuid::createUuid();
    WmUuid m_previousId;
    WmResourcePool m_pool;
    WmMutexCameraDataHandler m_handler;
};

// The same camera can give different answers under different prefixes: ON_OFFLINE yields the local
// id for an insert but nothing for an update, and ON_ONLINE yields it for an update but not for
// history. The lower-case row pins that prefixes are case-sensitive.
TEST_F(MutexCameraDataHandlerTest, UserData)
{
    struct Case
    {
        const char* name;
        bool local; // the local id, else empty
    };
    const Case cases[] = {
        {"CAMERA_INS_OWN", true},
        {"CAMERA_INS_ON_OFFLINE", true},
        {"CAMERA_INS_UNKNOWN", false},
        {"camera_ins_OWN", false},
        {"CAMERA_HISTORY_OWN", true},
        {"CAMERA_HISTORY_ON_ONLINE", false},
        {"CAMERA_UPD_PREFERRED", true},
        {"CAMERA_UPD_ON_ONLINE", true},
        {"CAMERA_UPD_ON_OFFLINE", false},
        {"CAMERA_UPD_FOREIGN", false},
        {"CAMERA_UPD_UNKNOWN", false},
        {"SOMETHING_ELSE", false},
    };
    for (const Case& c: cases)
    {
        // Names the row in a failure message; EXPECT_EQ then lets the remaining rows run.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.local ? m_local.toRfc4122() : QByteArray(), m_handler.getUserData(QString::fromLatin1(c.name)));
    }
}

TEST_F(MutexCameraDataHandlerTest, CheckAcceptsNothingButAnotherServersClaim)
{
    for (const QString& name: {WmMutexCameraDataHandler::CAM_INS_PREFIX, WmMutexCameraDataHandler::CAM_UPD_PREFIX,
        WmMutexCameraDataHandler::CAM_HISTORY_PREFIX})
    {
        const QString lock = name + QStringLiteral("OWN");
        // An empty answer is what getUserData gives when a server has no claim, so it must not
        // block the lock.
        EXPECT_TRUE(m_handler.checkUserData(lock, QByteArray()));
        EXPECT_TRUE(m_handler.checkUserData(lock, m_local.toRfc4122()));
        EXPECT_FALSE(m_handler.checkUserData(lock, m_other.toRfc4122()));
        // 15 of the id's 16 bytes: a truncated local id must be refused, so matching only the
        // beginning is not enough.
        EXPECT_FALSE(m_handler.checkUserData(lock, m_local.toRfc4122().left(15)));
    }
    // The answer refused above is accepted here, because the name has none of the three camera
    // prefixes.
    EXPECT_TRUE(m_handler.checkUserData(QStringLiteral("OTHER_LOCK"), m_other.toRfc4122()));
}

} // namespace
