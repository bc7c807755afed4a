#include "runtime_info_publisher.h"

#include "common/identity/wm_common_module.h"
#include "common/host/wm_runtime_info_manager.h"

namespace streamhub {

RuntimeInfoPublisher::RuntimeInfoPublisher(WmRuntimeInfoManager* manager,
    const std::function<quint64()>& serverTimePriority):
    m_manager(manager)
{
    const WmCommonModule* module = WmCommonModule::instance();
    m_manager->changeLocalItem([&](WmPeerRuntimeInfo* local)
        {
            *local = WmPeerRuntimeInfo();
            local->data.peer =
                ec2::ApiPeerData(module->moduleGUID(), module->runningInstanceGUID(), Wm::PeerType::server);
            local->data.serverTimePriority = serverTimePriority();
            return true;
        });
    // Queued from other threads: the connection is used only in this object's thread.
    connect(m_manager, &WmRuntimeInfoManager::runtimeInfoChanged, this, &RuntimeInfoPublisher::at_runtimeInfoChanged);
}

void RuntimeInfoPublisher::setConnection(ec2::AbstractECConnection* connection)
{
    m_connection = connection;
    // A change made before the connection existed went to the runtime log only, which
    // hands it to peers as they connect: nothing is lost by starting here.
}

void RuntimeInfoPublisher::at_runtimeInfoChanged(const WmPeerRuntimeInfo& info)
{
    if (m_connection && info.uuid == WmCommonModule::instance()->moduleGUID())
        m_connection->sendRuntimeData(info.data);
}

} // namespace streamhub
