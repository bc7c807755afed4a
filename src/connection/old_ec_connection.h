// OldEcConnection: what a connect to a server older than 2.3 hands the host: the
// connection info that the older-server probe read (the probed URL with the scheme
// "https", without the password, and the server's version) and the login's password,
// which authInfo hands back; nothing else. It has no managers (every getter
// answers null), no notifications and no peers; its database operations answer 12 from an
// Ec2ThreadPool thread.
//
// Ownership: the host's, through a shared pointer. Threading: any thread; no state
// changes after construction.
#pragma once

#include "common/api/abstract_ec_connection.h"

namespace ec2 {

class OldEcConnection: public AbstractECConnection
{
public:
    OldEcConnection(const WmConnectionInfo& connectionInfo, const QString& password);

    WmConnectionInfo connectionInfo() const override { return m_connectionInfo; }
    QString authInfo() const override;
    void startReceivingNotifications() override {}
    void stopReceivingNotifications() override {}
    void addRemotePeer(const QUrl&) override {}
    void deleteRemotePeer(const QUrl&) override {}
    void sendRuntimeData(const ApiRuntimeData&) override {}
    qint64 getTransactionLogTime() const override { return -1; }
    void setTransactionLogTime(qint64) override {}

    AbstractResourceManagerPtr getResourceManager() override { return nullptr; }
    AbstractStreamHubManagerPtr getStreamHubManager() override { return nullptr; }
    AbstractCameraManagerPtr getCameraManager() override { return nullptr; }
    AbstractBusinessEventManagerPtr getBusinessEventManager() override { return nullptr; }
    AbstractUserManagerPtr getUserManager() override { return nullptr; }
    AbstractLayoutManagerPtr getLayoutManager() override { return nullptr; }
    AbstractVideowallManagerPtr getVideowallManager() override { return nullptr; }
    AbstractStoredFileManagerPtr getStoredFileManager() override { return nullptr; }
    AbstractUpdatesManagerPtr getUpdatesManager() override { return nullptr; }
    AbstractMiscManagerPtr getMiscManager() override { return nullptr; }
    AbstractDiscoveryManagerPtr getDiscoveryManager() override { return nullptr; }
    AbstractTimeManagerPtr getTimeManager() override { return nullptr; }

    WmUuid routeToPeerVia(const WmUuid&, int*) const override { return WmUuid(); }

    int dumpDatabaseAsync(impl::TwoParamHandlerPtr<ApiDatabaseDumpData> handler) override;
    int dumpDatabaseToFileAsync(const QString& path, impl::OneParamHandlerPtr handler) override;
    int restoreDatabaseAsync(const ApiDatabaseDumpData& data, impl::OneParamHandlerPtr handler) override;

private:
    const WmConnectionInfo m_connectionInfo;
    const QString m_password;
};

} // namespace ec2
