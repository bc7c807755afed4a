// AbstractECConnection: what a host holds after connecting: the managers of every record
// kind, the flow of notifications from the other peers, the peers to connect to, and the
// database operations. AbstractECConnectionFactory: the library's root object, which the
// host gets from the exported entry and owns; it makes connections and registers the
// library's handlers on the host's HTTP listener. Both are implemented by the library;
// each implementation says which thread may call what.
#pragma once

#include "abstract_managers.h"
#include "api_connection_data.h"
#include "api_peer_data.h"
#include "api_stored_file_data.h"
#include "ec2_handler.h"
#include "common/resource/wm_resource_factory.h"
#include "common/resource/wm_resource_objects.h"

#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QUrl>
#include <QtCore/QVariant>

#include <memory>

class WmAuthProvider;
class WmRestProcessorPool;
class WmUniversalTcpListener;

namespace ec2 {

class AbstractECConnection: public QObject
{
    Q_OBJECT

public:
    virtual WmConnectionInfo connectionInfo() const = 0;
    // The password of the connection's URL (remote connections); empty otherwise.
    virtual QString authInfo() const = 0;
    // Starts the flow of changes made elsewhere into the managers' signals and returns at
    // once: the subscription goes live later, when the connection to the server (for a
    // server, to its peers) is made. A remote connection's first signal is then
    // initNotification with the whole state at that moment (the host's resource-type pool
    // is filled from it first); every change after that state comes as its own signal. A
    // change made between this call and initNotification is part of that state, or
    // signalled, or both. Signals come on library threads; delivering them needs the
    // process's QCoreApplication with its event loop running in the thread that made the
    // connection factory (the library warns once when there is no application object).
    virtual void startReceivingNotifications() = 0;
    virtual void stopReceivingNotifications() = 0;
    virtual void addRemotePeer(const QUrl& url) = 0;
    virtual void deleteRemotePeer(const QUrl& url) = 0;
    virtual void sendRuntimeData(const ApiRuntimeData& data) = 0;
    virtual qint64 getTransactionLogTime() const = 0;
    virtual void setTransactionLogTime(qint64 value) = 0;

    virtual AbstractResourceManagerPtr getResourceManager() = 0;
    virtual AbstractStreamHubManagerPtr getStreamHubManager() = 0;
    virtual AbstractCameraManagerPtr getCameraManager() = 0;
    virtual AbstractBusinessEventManagerPtr getBusinessEventManager() = 0;
    virtual AbstractUserManagerPtr getUserManager() = 0;
    virtual AbstractLayoutManagerPtr getLayoutManager() = 0;
    virtual AbstractVideowallManagerPtr getVideowallManager() = 0;
    virtual AbstractStoredFileManagerPtr getStoredFileManager() = 0;
    virtual AbstractUpdatesManagerPtr getUpdatesManager() = 0;
    virtual AbstractMiscManagerPtr getMiscManager() = 0;
    virtual AbstractDiscoveryManagerPtr getDiscoveryManager() = 0;
    virtual AbstractTimeManagerPtr getTimeManager() = 0;

    virtual WmUuid routeToPeerVia(const WmUuid& peerId, int* distance) const = 0;

    virtual int dumpDatabaseAsync(impl::TwoParamHandlerPtr<ApiDatabaseDumpData> handler) = 0;
    virtual int dumpDatabaseToFileAsync(const QString& path, impl::OneParamHandlerPtr handler) = 0;
    virtual int restoreDatabaseAsync(const ApiDatabaseDumpData& data, impl::OneParamHandlerPtr handler) = 0;

signals:
    void remotePeerFound(const ec2::ApiPeerAliveData& data);
    void remotePeerLost(const ec2::ApiPeerAliveData& data);
    void remotePeerUnauthorized(const WmUuid& peerId);
    void initNotification(const WmFullResourceData& fullData);
    void runtimeInfoChanged(const ec2::ApiRuntimeData& runtimeInfo);
    void reverseConnectionRequested(const ec2::ApiReverseConnectionData& request);
    void databaseDumped();
};

using AbstractECConnectionPtr = std::shared_ptr<AbstractECConnection>;

class AbstractECConnectionFactory: public QObject
{
    Q_OBJECT

public:
    using ConfParams = QMap<QString, QVariant>;

    virtual void registerRestHandlers(WmRestProcessorPool* pool) = 0;
    virtual void registerTransactionListener(WmUniversalTcpListener* listener) = 0;
    virtual void setContext(const ResourceContext& context) = 0;
    virtual void setConfParams(ConfParams params) = 0;
    virtual int testConnectionAsync(const QUrl& url, impl::TwoParamHandlerPtr<WmConnectionInfo> handler) = 0;
    virtual int connectAsync(const QUrl& url, const ApiClientInfoData& clientInfo,
        impl::TwoParamHandlerPtr<AbstractECConnectionPtr> handler) = 0;
    // Where the host's HTTP authentication finds the users and server peers of the
    // system; valid while the factory lives.
    virtual std::shared_ptr<WmAuthProvider> authProvider() = 0;

    // Set by a host that must not show the product's short name to connecting clients.
    bool isProductNameHidden() const { return m_productNameHidden; }
    void setProductNameHidden(bool value) { m_productNameHidden = value; }

private:
    bool m_productNameHidden = false;
};

} // namespace ec2
