// ECConnectionAuditManager: turns a change that a REST client made and that was applied
// here into a record of the host's audit trail (WmAuditManager): the kind of change, the
// ids it touched, and for removals and single rules a "description". Changes received
// from other peers and changes made through the connection's own managers are not
// audited. A change that has no audit kind writes nothing; settings of the administrator
// give the trail's settings notice instead.
//
// No state and no lock; called from request threads concurrently. Without the host's
// audit manager nothing is written.
#pragma once

#include "transaction/transaction.h"

#include "common/api/api_records.h"
#include "common/http/wm_auth_session.h"

namespace ec2 {

class AbstractECConnection;

class ECConnectionAuditManager
{
public:
    explicit ECConnectionAuditManager(AbstractECConnection* connection);

    void addAuditRecord(ApiCommand::Value command, const ApiUserData& params, const WmAuthSession& session);
    void addAuditRecord(ApiCommand::Value command, const ApiUserDataList& params, const WmAuthSession& session);
    void addAuditRecord(ApiCommand::Value command, const ApiCameraAttributesData& params,
        const WmAuthSession& session);
    void addAuditRecord(ApiCommand::Value command, const ApiCameraAttributesDataList& params,
        const WmAuthSession& session);
    void addAuditRecord(ApiCommand::Value command, const ApiStreamHubUserAttributesData& params,
        const WmAuthSession& session);
    void addAuditRecord(ApiCommand::Value command, const ApiStreamHubUserAttributesDataList& params,
        const WmAuthSession& session);
    void addAuditRecord(ApiCommand::Value command, const ApiBusinessRuleData& params, const WmAuthSession& session);
    void addAuditRecord(ApiCommand::Value command, const ApiBusinessRuleDataList& params,
        const WmAuthSession& session);
    void addAuditRecord(ApiCommand::Value command, const ApiResetBusinessRuleData& params,
        const WmAuthSession& session);
    void addAuditRecord(ApiCommand::Value command, const ApiDatabaseDumpData& params, const WmAuthSession& session);
    // A removal record chosen by the command and by the kind of the object removed.
    void addAuditRecord(ApiCommand::Value command, const ApiIdData& params, const WmAuthSession& session);
    void addAuditRecord(ApiCommand::Value command, const ApiIdDataList& params, const WmAuthSession& session);
    // No record: a settings notice for parameters of the administrator.
    void addAuditRecord(ApiCommand::Value command, const ApiResourceParamWithRefData& params,
        const WmAuthSession& session);
    void addAuditRecord(ApiCommand::Value command, const ApiResourceParamWithRefDataList& params,
        const WmAuthSession& session);
};

} // namespace ec2
