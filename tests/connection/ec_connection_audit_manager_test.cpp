// Audit records of REST changes: the kind, ids and description chosen by the command and
// by the object found in the host's resource pool.
#include "common/resource/wm_resource_pool.h"

#include "connection/ec_connection_audit_manager.h"

#include "common/host/wm_audit_manager.h"
#include "common/host/wm_business_strings_helper.h"
#include "common/host/wm_common_message_processor.h"

#include <gtest/gtest.h>

namespace test {
namespace {

using namespace ec2;

// Test double that keeps what the recorder reports: audit records in one list, settings notices in
// another, so a test can tell which of the two paths a transaction took. The recorder is never
// handed this object, yet its output is read from here, so an instance has to be alive before
// addAuditRecord is called on the recorder.
class RecordingAuditManager: public WmAuditManager
{
public:
    int addAuditRecord(const WmAuditRecord& record) override
    {
        records.push_back(record);
        // The result is the record's 1-based position, so the first record yields 1 and zero is
        // never returned.
        return int(records.size());
    }

    void notifySettingsChanged(const WmAuthSession& session, const QString& paramName) override
    {
        // User and parameter are joined into one string, such as "operator:smtpHost", so a single
        // list comparison checks both the session and the order of the notices.
        settings.append(session.userName + QLatin1Char(':') + paramName);
    }

    std::vector<WmAuditRecord> records;
    QStringList settings;
};

// Fixed, distinct ids, so a mixed-up id shows in the compared text. SetUp puts each of them in the
// pool except kRule, because rules are looked up elsewhere.
const WmUuid kUser = WmUuid::fromString(QStringLiteral("{11111111-0000-4000-8000-000000000001}"));
const WmUuid kCamera = WmUuid::fromString(QStringLiteral("{22222222-0000-4000-8000-000000000002}"));
const WmUuid kLayout = WmUuid::fromString(QStringLiteral("{33333333-0000-4000-8000-000000000003}"));
const WmUuid kServer = WmUuid::fromString(QStringLiteral("{44444444-0000-4000-8000-000000000004}"));
const WmUuid kAdmin = WmUuid::fromString(QStringLiteral("{55555555-0000-4000-8000-000000000005}"));
const WmUuid kRule = WmUuid::fromString(QStringLiteral("{66666666-0000-4000-8000-000000000006}"));

// Works only for resource classes that can be created without arguments. The layout and the server
// take a nullptr argument, so SetUp builds those two by hand.
template<class Resource, class Record>
QSharedPointer<Resource> addToPool(WmResourcePool* pool, Record record)
{
    auto resource = QSharedPointer<Resource>::create();
    // The record goes in before the pool takes the resource, so the resource already carries its
    // id when it is added.
    resource->setRecord(record);
    pool->addResource(resource);
    return resource;
}

// Gives each test a pool with one user, one administrator, one camera, one layout and one server.
// The recorder decides by looking ids up among these, so changing a name, url or flag here changes
// the expected descriptions.
class AuditTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        session.userName = QStringLiteral("operator");
        session.userHost = QStringLiteral("127.0.0.1");
        ApiUserData user;
        user.id = kUser;
        user.name = QStringLiteral("alice");
        addToPool<WmUserResource>(&pool, user);
        ApiUserData admin;
        admin.id = kAdmin;
        admin.name = QStringLiteral("admin");
        // This flag is what sets kAdmin apart from the ordinary user kUser; the settings test
        // relies on it.
        admin.isAdmin = true;
        addToPool<WmUserResource>(&pool, admin);
        ApiCameraData camera;
        camera.id = kCamera;
        camera.name = QStringLiteral("Gate");
        camera.url = QStringLiteral("http://192.168.0.17/stream");
        addToPool<WmVirtualCameraResource>(&pool, camera);
        ApiLayoutData layout;
        layout.id = kLayout;
        auto layoutResource = WmLayoutResourcePtr::create(nullptr);
        layoutResource->setRecord(layout);
        pool.addResource(layoutResource);
        ApiStreamHubData server;
        server.id = kServer;
        server.name = QStringLiteral("north");
        auto resource = WmStreamHubResourcePtr::create(nullptr);
        resource->setRecord(server);
        pool.addResource(resource);
    }

    // Flattens each record into one line so a whole trail can be compared at once. Type 0x2000
    // with no ids and a description of alice would read: 0x2000 [] "alice".
    QStringList summary() const
    {
        QStringList lines;
        for (const WmAuditRecord& record: audit.records)
        {
            QStringList ids;
            for (const WmUuid& id: record.resources)
                ids.append(id.toString());
            QString line = QStringLiteral("0x%1 [%2]").arg(QString::number(record.eventType, 16), ids.join(QLatin1Char(',')));
            // Presence is tested rather than content, so an empty description would still print a
            // pair of quotes and differ from a record that has none.
            if (record.params.contains("description"))
                line += QStringLiteral(" \"%1\"").arg(QString::fromUtf8(record.params.value("description")));
            lines.append(line);
        }
        return lines;
    }

    WmResourcePool pool;
    RecordingAuditManager audit;
    ECConnectionAuditManager recorder{nullptr};
    WmAuthSession session;
};

// Seven calls leave five records, because both the command and the kind of object found have to
// match something that is audited. The brackets stay empty: a removal is described by text, not by
// ids.
TEST_F(AuditTest, removalRecordsFollowTheKindOfTheObjectFound)
{
    recorder.addAuditRecord(ApiCommand::removeCamera, ApiIdData(kCamera), session);
    recorder.addAuditRecord(ApiCommand::removeLayout, ApiIdData(kLayout), session);
    // A list is split into one record per audited object, in list order: alice, then Gate. The
    // layout in third place adds nothing.
    recorder.addAuditRecord(ApiCommand::removeResources, ApiIdDataList{ApiIdData(kUser), ApiIdData(kCamera),
        ApiIdData(kLayout)}, session);
    recorder.addAuditRecord(ApiCommand::removeResource, ApiIdData(kServer), session);
    recorder.addAuditRecord(ApiCommand::removeResource, ApiIdData(kUser), session);
    // The id belongs to a camera in the pool, but the storage command still leaves no record, so
    // the object found is not enough by itself.
    recorder.addAuditRecord(ApiCommand::removeStorage, ApiIdData(kCamera), session);
    // A fresh id matches nothing in the pool, so there is no kind or name to record and the call
    // is dropped.
    recorder.addAuditRecord(ApiCommand::removeCamera, ApiIdData(WmUuid::createUuid()), session);

    EXPECT_EQ(QStringList({
        "0x2000 [] \"Gate (192.168.0.17)\"",
        "0x10000 [] \"alice\"",
        "0x2000 [] \"Gate (192.168.0.17)\"",
        "0x4000 [] \"north\"",
        "0x10000 [] \"alice\"",
    }), summary());
    for (const WmAuditRecord& record: audit.records)
        EXPECT_EQ(QStringLiteral("operator"), record.authSession.userName);
}

TEST_F(AuditTest, ruleRemovalIsRecordedWithTheRuleTextWhenKnown)
{
    recorder.addAuditRecord(ApiCommand::removeBusinessRule, ApiIdData(kRule), session);
    // Created only after the first removal, so that call runs with no processor to supply the rule
    // and its record has no description. The second call finds the rule and carries its text.
    WmCommonMessageProcessor processor;
    auto rule = WmBusinessEventRulePtr::create();
    ApiBusinessRuleData data;
    data.id = kRule;
    data.eventType = 3;
    data.actionType = 5;
    rule->setRecord(data);
    processor.setBusinessRules({{kRule, rule}});
    recorder.addAuditRecord(ApiCommand::removeBusinessRule, ApiIdData(kRule), session);

    EXPECT_EQ(QStringList({"0x8000 []", "0x8000 [] \"" + WmBusinessStringsHelper::bruleDescriptionText(rule) + "\""}),
        summary());
}

TEST_F(AuditTest, savesRecordTheirIdsInOrder)
{
    ApiUserData user;
    user.id = kUser;
    ApiCameraAttributesData first;
    first.cameraID = kCamera;
    ApiCameraAttributesData second;
    // A layout's id serves as the second camera id. It is still listed under 0x40, which shows
    // that a save copies the ids it is given without checking the kind of object behind them.
    second.cameraID = kLayout;
    ApiStreamHubUserAttributesData server;
    server.serverID = kServer;
    ApiBusinessRuleData rule;
    rule.id = kRule;

    recorder.addAuditRecord(ApiCommand::saveUser, user, session);
    recorder.addAuditRecord(ApiCommand::saveCameraUserAttributesList, ApiCameraAttributesDataList{first, second}, session);
    recorder.addAuditRecord(ApiCommand::saveServerUserAttributesList, ApiStreamHubUserAttributesDataList{server}, session);
    recorder.addAuditRecord(ApiCommand::saveBusinessRule, rule, session);
    // The same rule twice gives its id twice, so duplicates are kept. A list also carries no
    // description, unlike the single rule saved just before.
    recorder.addAuditRecord(ApiCommand::saveBusinessRule, ApiBusinessRuleDataList{rule, rule}, session);
    // This call and the next have no object ids to offer, yet each still leaves a record, with
    // empty brackets.
    recorder.addAuditRecord(ApiCommand::resetBusinessRules, ApiResetBusinessRuleData(), session);
    recorder.addAuditRecord(ApiCommand::restoreDatabase, ApiDatabaseDumpData(), session);

    // The expected text comes from the same helper, applied to a separate rule filled from the
    // same data, so the test does not depend on the helper's wording.
    const auto ruleText = WmBusinessStringsHelper::bruleDescriptionText(
        [&]() { auto r = WmBusinessEventRulePtr::create(); r->setRecord(rule); return r; }());
    EXPECT_EQ(QStringList({
        "0x4 [" + kUser.toString() + "]",
        "0x40 [" + kCamera.toString() + "," + kLayout.toString() + "]",
        "0x400 [" + kServer.toString() + "]",
        "0x800 [" + kRule.toString() + "] \"" + ruleText + "\"",
        "0x800 [" + kRule.toString() + "," + kRule.toString() + "]",
        "0x20000 []",
        "0x40000 []",
    }), summary());
}

TEST_F(AuditTest, administratorParametersGiveSettingsNoticesOnly)
{
    ApiResourceParamWithRefData onAdmin;
    onAdmin.resourceId = kAdmin;
    onAdmin.name = QStringLiteral("smtpHost");
    ApiResourceParamWithRefData onCamera;
    onCamera.resourceId = kCamera;
    onCamera.name = QStringLiteral("fps");
    // Copied from onAdmin to keep the administrator's id; only the name differs. Placing it after
    // the camera's parameter shows that a skipped entry does not end the loop over the list.
    ApiResourceParamWithRefData alsoOnAdmin = onAdmin;
    alsoOnAdmin.name = QStringLiteral("systemName");

    recorder.addAuditRecord(ApiCommand::setResourceParams,
        ApiResourceParamWithRefDataList{onAdmin, onCamera, alsoOnAdmin}, session);
    EXPECT_TRUE(audit.records.empty());
    EXPECT_EQ(QStringList({"operator:smtpHost", "operator:systemName"}), audit.settings);
}

// Uses plain TEST so that the fixture's audit manager does not exist here. Passing means that both
// calls return normally when there is nowhere to write; there is no output to compare.
TEST(AuditWithoutTrail, writesNothing)
{
    ECConnectionAuditManager recorder(nullptr);
    ApiUserData user;
    recorder.addAuditRecord(ApiCommand::saveUser, user, WmAuthSession());
    recorder.addAuditRecord(ApiCommand::removeCamera, ApiIdData(kCamera), WmAuthSession());
    SUCCEED();
}

} // namespace
} // namespace test
