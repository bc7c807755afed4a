/*
 * Turns the payload of an applied change into audit records, with the overload for its data type
 * choosing the record kind. Updates and resets go through writeRecord, which collects ids and an
 * optional description; a single business rule builds its record directly. Only the overload for
 * one id decides by command, since removals of different kinds share that payload, and it looks
 * the object up in the host's pools for a name. Lists of updated objects give one record together,
 * while lists of ids or parameters are handled item by item.
 */
#include "ec_connection_audit_manager.h"

#include "common/resource/api_conversions.h"
#include "common/resource/wm_resource_pool.h"
#include "common/host/wm_audit_manager.h"
#include "common/host/wm_business_strings_helper.h"
#include "common/host/wm_common_message_processor.h"

namespace ec2 {
namespace {

// Writes one record for the whole container, so an update of three cameras gives one record with
// three ids, in the order of the list. An empty container still gives a record, without ids. idOf
// picks the id because the data types keep it under different field names.
template<class Records, class IdOf>
void writeRecord(const WmAuthSession& session, Wm::AuditRecordType type, const Records& records, IdOf idOf,
    const QString& description = QString())
{
    WmAuditManager* auditManager = WmAuditManager::instance();
    if (!auditManager)
        return;
    WmAuditRecord record = WmAuditManager::prepareRecord(session, type);
    for (const auto& item: records)
        record.resources.push_back(idOf(item));
    // An empty description adds no parameter at all, so a reader of the record must not count on
    // finding one.
    if (!description.isEmpty())
        record.addParam("description", description.toUtf8());
    auditManager->addAuditRecord(record);
}

// A record without ids.
void writeRecord(const WmAuthSession& session, Wm::AuditRecordType type, const QString& description = QString())
{
    // The empty vector only satisfies the template: its loop runs zero times, so the lambda is
    // never called and no null id gets into the record.
    writeRecord(session, type, std::vector<int>(), [](int) { return WmUuid(); }, description);
}

// Attribute data is recorded under the id of the camera or server it belongs to.
const auto userId = [](const ApiUserData& user) { return user.id; };
const auto cameraId = [](const ApiCameraAttributesData& attributes) { return attributes.cameraID; };
const auto serverId = [](const ApiStreamHubUserAttributesData& attributes) { return attributes.serverID; };
const auto ruleId = [](const ApiBusinessRuleData& rule) { return rule.id; };

// The text helper works on the host's rule object, so the data is first converted into a temporary
// one, which is dropped on return.
QString ruleDescription(const ApiBusinessRuleData& record)
{
    const auto rule = WmBusinessEventRulePtr::create();
    fromApiToResource(record, rule, nullptr);
    return WmBusinessStringsHelper::bruleDescriptionText(rule);
}

} // namespace

// The connection is not kept, so this object places no demand on its lifetime.
ECConnectionAuditManager::ECConnectionAuditManager(AbstractECConnection* /*connection*/)
{
}

void ECConnectionAuditManager::addAuditRecord(ApiCommand::Value, const ApiUserData& params,
    const WmAuthSession& session)
{
    writeRecord(session, Wm::AR_UserUpdate, ApiUserDataList{params}, userId);
}

void ECConnectionAuditManager::addAuditRecord(ApiCommand::Value, const ApiUserDataList& params,
    const WmAuthSession& session)
{
    writeRecord(session, Wm::AR_UserUpdate, params, userId);
}

void ECConnectionAuditManager::addAuditRecord(ApiCommand::Value, const ApiCameraAttributesData& params,
    const WmAuthSession& session)
{
    writeRecord(session, Wm::AR_CameraUpdate, ApiCameraAttributesDataList{params}, cameraId);
}

void ECConnectionAuditManager::addAuditRecord(ApiCommand::Value, const ApiCameraAttributesDataList& params,
    const WmAuthSession& session)
{
    writeRecord(session, Wm::AR_CameraUpdate, params, cameraId);
}

void ECConnectionAuditManager::addAuditRecord(ApiCommand::Value, const ApiStreamHubUserAttributesData& params,
    const WmAuthSession& session)
{
    writeRecord(session, Wm::AR_ServerUpdate, ApiStreamHubUserAttributesDataList{params}, serverId);
}

void ECConnectionAuditManager::addAuditRecord(ApiCommand::Value, const ApiStreamHubUserAttributesDataList& params,
    const WmAuthSession& session)
{
    writeRecord(session, Wm::AR_ServerUpdate, params, serverId);
}

void ECConnectionAuditManager::addAuditRecord(ApiCommand::Value, const ApiBusinessRuleData& params,
    const WmAuthSession& session)
{
    // The description goes in even when empty.
    WmAuditManager* auditManager = WmAuditManager::instance();
    if (!auditManager)
        return;
    WmAuditRecord record = WmAuditManager::prepareRecord(session, Wm::AR_BEventUpdate);
    record.resources.push_back(params.id);
    record.addParam("description", ruleDescription(params).toUtf8());
    auditManager->addAuditRecord(record);
}

void ECConnectionAuditManager::addAuditRecord(ApiCommand::Value, const ApiBusinessRuleDataList& params,
    const WmAuthSession& session)
{
    // Unlike the overload for a single rule, a list records only the ids and no description.
    writeRecord(session, Wm::AR_BEventUpdate, params, ruleId);
}

void ECConnectionAuditManager::addAuditRecord(ApiCommand::Value, const ApiResetBusinessRuleData&,
    const WmAuthSession& session)
{
    writeRecord(session, Wm::AR_BEventReset);
}

void ECConnectionAuditManager::addAuditRecord(ApiCommand::Value, const ApiDatabaseDumpData&,
    const WmAuthSession& session)
{
    writeRecord(session, Wm::AR_DatabaseRestore);
}

void ECConnectionAuditManager::addAuditRecord(ApiCommand::Value command, const ApiIdData& params,
    const WmAuthSession& session)
{
    switch (command)
    {
        case ApiCommand::removeResource:
        // Reached from the list overload, which passes its command on unchanged for each id;
        // without this case bulk removals would leave no record.
        case ApiCommand::removeResources:
        case ApiCommand::removeCamera:
        case ApiCommand::removeStreamHub:
        case ApiCommand::removeUser:
        {
            // The kind follows the object found, not the command.
            const WmResourcePool* pool = WmResourcePool::instance();
            const WmResourcePtr resource = pool ? pool->getResourceById(params.id) : WmResourcePtr();
            // The name and kind come from the pool, so the object must still be there when this
            // runs. An id no longer found gives no record.
            if (!resource)
                return;
            const QString name = resource->getName();
            if (resource.dynamicCast<WmUserResource>())
                writeRecord(session, Wm::AR_UserRemove, name);
            else if (const auto camera = resource.dynamicCast<WmSecurityCamResource>())
                writeRecord(session, Wm::AR_CameraRemove, QStringLiteral("%1 (%2)").arg(name, camera->getHostAddress()));
            else if (resource.dynamicCast<WmStreamHubResource>())
                writeRecord(session, Wm::AR_ServerRemove, name);
            return;
        }
        case ApiCommand::removeBusinessRule:
        {
            QString description;
            if (const WmCommonMessageProcessor* processor = WmCommonMessageProcessor::instance())
            {
                // value() gives a null pointer for an unknown id. The removal is then still
                // recorded, just without a description, unlike a resource that is not found.
                if (const WmBusinessEventRulePtr rule = processor->businessRules().value(params.id))
                    description = WmBusinessStringsHelper::bruleDescriptionText(rule);
            }
            writeRecord(session, Wm::AR_BEventRemove, description);
            return;
        }
        default:
            return; // storages, layouts, video walls, the primary time server: no record
    }
}

void ECConnectionAuditManager::addAuditRecord(ApiCommand::Value command, const ApiIdDataList& params,
    const WmAuthSession& session)
{
    // One record per id, each judged on its own: of three ids with one missing from the pool, at
    // most two records result.
    for (const ApiIdData& item: params)
        addAuditRecord(command, item, session);
}

void ECConnectionAuditManager::addAuditRecord(ApiCommand::Value, const ApiResourceParamWithRefData& params,
    const WmAuthSession& session)
{
    const WmResourcePool* pool = WmResourcePool::instance();
    WmAuditManager* auditManager = WmAuditManager::instance();
    if (!pool || !auditManager)
        return;
    const WmUserResourcePtr administrator = pool->getAdministrator();
    // Parameters of other resources are passed over silently. The notice carries the parameter's
    // name but not its value.
    if (administrator && administrator->getId() == params.resourceId)
        auditManager->notifySettingsChanged(session, params.name);
}

void ECConnectionAuditManager::addAuditRecord(ApiCommand::Value command,
    const ApiResourceParamWithRefDataList& params, const WmAuthSession& session)
{
    // A list may mix owners, so each parameter is checked separately: two of the administrator's
    // among five give two notices.
    for (const ApiResourceParamWithRefData& param: params)
        addAuditRecord(command, param, session);
}

} // namespace ec2
