// WmMiscManager<QueryProcessorType>: module information of peers, delivered to the
// clients of the server it enters (both module transactions are local; the list form
// carries no remote addresses and marks every module alive), and the request to change
// the system name, sent to every peer. Nothing of it is stored.
//
// Ownership: made by its connection over the connection's query processor (not owned).
// Threading: any thread; see manager_framework.h for where handlers run.
#pragma once

#include "managers/manager_framework.h"
#include "managers/notification_managers.h"

namespace ec2 {

template<class QueryProcessorType>
class WmMiscManager: public WmMiscNotificationManager
{
    using Framework = WmManagerFramework<QueryProcessorType>;

public:
    explicit WmMiscManager(QueryProcessorType* queryProcessor): m_framework(queryProcessor) {}

    // The operation table: command, record, path, what the handler gets.

    int sendModuleInformation(const WmModuleInformationWithAddresses& moduleInformation, bool isAlive,
        impl::OneParamHandlerPtr handler) override
    {
        return m_framework.update(prepareTransaction(moduleInformation, isAlive), handler);
    }

    int sendModuleInformationList(const QList<WmModuleInformationWithAddresses>& modules,
        impl::OneParamHandlerPtr handler) override
    {
        return m_framework.update(prepareTransaction(modules), handler);
    }

    int changeSystemName(const QString& systemName, qint64 systemIdentityTime, qint64 transactionLogTime,
        impl::OneParamHandlerPtr handler) override
    {
        return m_framework.update(prepareTransaction(systemName, systemIdentityTime, transactionLogTime), handler);
    }

    // --- transaction builders -----------------------------------------------------------

    static WmTransaction<ApiModuleData> prepareTransaction(const WmModuleInformationWithAddresses& moduleInformation,
        bool isAlive)
    {
        ApiModuleData params;
        params.moduleInformation = moduleInformation;
        params.isAlive = isAlive;
        WmTransaction<ApiModuleData> tran = Framework::transaction(ApiCommand::moduleInfo, params);
        tran.isLocal = true;
        return tran;
    }
    static WmTransaction<ApiModuleDataList> prepareTransaction(const QList<WmModuleInformationWithAddresses>& modules)
    {
        ApiModuleDataList params;
        for (const WmModuleInformationWithAddresses& module: modules)
        {
            ApiModuleData record;
            static_cast<WmModuleInformation&>(record.moduleInformation) = module; // addresses left out
            record.isAlive = true;
            params.push_back(record);
        }
        WmTransaction<ApiModuleDataList> tran = Framework::transaction(ApiCommand::moduleInfoList, params);
        tran.isLocal = true;
        return tran;
    }
    static WmTransaction<ApiSystemNameData> prepareTransaction(const QString& systemName, qint64 systemIdentityTime,
        qint64 transactionLogTime)
    {
        ApiSystemNameData params;
        params.systemName = systemName;
        params.systemIdentityTime = systemIdentityTime;
        params.transactionLogTime = transactionLogTime;
        return Framework::transaction(ApiCommand::changeSystemName, params);
    }

private:
    const Framework m_framework;
};

} // namespace ec2
