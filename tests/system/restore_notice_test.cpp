// A restore notice closes a server's change gate only when it comes from the server that
// restored, itself, over its own direct link, and names a server of the system. Anyone with
// the administrator's password can log in as a server under a made-up id; the notice of
// such a peer, naming itself (no server of the system) or a real server that is down (not
// itself), changes nothing: B goes on taking changes.
#include "transport_attack_fixture.h"

#include "support/test_support.h"

#include "common/api/api_stored_file_data.h"

namespace test {
namespace {

using namespace ec2;

TEST_F(TransportAttackTest, aRestoreNoticeCountsOnlyFromTheRestoredServerItself)
{
    ASSERT_NO_FATAL_FAILURE(startSystem());
    const WmUuid aId = a().id();
    ASSERT_EQ(0, a().stop()) << logs();
    struct Case
    {
        const char* who;
        WmUuid names; // the server the notice names
    };
    const Case cases[] = {
        {"a made-up server naming itself", WmUuid()},
        {"a made-up server naming a server of the system that is down", aId},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.who);
        const WmUuid madeUp = WmUuid::createUuid();
        HostilePeer peer(ApiPeerData(madeUp, WmUuid::createUuid(), Wm::PeerType::server), QStringLiteral("admin"),
            kClusterPassword);
        ASSERT_TRUE(peer.connect(b().url())) << logs();
        // It answers B's sync request as a server would, so that B reads what it sends.
        ASSERT_TRUE(waitFor([&]() { return peer.receivedCount(ApiCommand::tranSyncRequest) > 0; }, kReplicationMs));
        ASSERT_TRUE(peer.send(WmTransaction<WmTranStateResponse>(ApiCommand::tranSyncResponse)));
        ASSERT_TRUE(peer.send(WmTransaction<ApiTranSyncDoneData>(ApiCommand::tranSyncDone)));
        WmTransaction<ApiDatabaseDumpData> notice(ApiCommand::restoreDatabase, ApiDatabaseDumpData());
        notice.peerID = c.names.isNull() ? madeUp : c.names;
        notice.persistentInfo = madeUpStamp();
        ASSERT_TRUE(peer.send(notice));
        // A change it sends after the notice is taken: B read the notice before it.
        const ApiCameraData marker = clusterCamera(QStringLiteral("after the notice of %1").arg(QLatin1String(c.who)));
        ASSERT_TRUE(peer.send(forged(ApiCommand::saveCamera, marker, madeUp)));
        ASSERT_TRUE(waitFor([&]() { return b().hasCamera(marker.id); }, kReplicationMs)) << logs();
        EXPECT_TRUE(b().saveCamera(clusterCamera(QStringLiteral("after the notice of %1").arg(QLatin1String(c.who)))))
            << logs();
        EXPECT_FALSE(b().log().contains("changes are refused")) << logs();
        EXPECT_EQ(0, b().process().outputLineCount("restarting"));
    }
}

} // namespace
} // namespace test
