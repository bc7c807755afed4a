/*
 * Decides what this server says about a camera when its lock is requested, and whether a received
 * answer lets the holder proceed. The prefix of the lock name selects the rule, and the rest is
 * the physical id looked up in the resource pool. The answer is either this server's id as raw
 * bytes or empty.
 */
#include "mutex_camera_data_handler.h"

#include "common/resource/wm_resource_pool.h"
#include "common/identity/wm_common_module.h"

namespace ec2 {

const QString WmMutexCameraDataHandler::CAM_INS_PREFIX = QStringLiteral("CAMERA_INS_");
const QString WmMutexCameraDataHandler::CAM_UPD_PREFIX = QStringLiteral("CAMERA_UPD_");
const QString WmMutexCameraDataHandler::CAM_HISTORY_PREFIX = QStringLiteral("CAMERA_HISTORY_");

namespace {

QByteArray localId()
{
    return WmCommonModule::instance()->moduleGUID().toRfc4122();
}

WmSharedResourcePointer<WmSecurityCamResource> camera(const QString& physicalId)
{
    const WmResourcePool* pool = WmResourcePool::instance();
    // A missing pool looks like an unknown camera, so callers answer with empty data.
    return pool ? pool->getNetResourceByPhysicalId(physicalId) : WmSharedResourcePointer<WmSecurityCamResource>();
}

QByteArray forUpdate(const QString& physicalId)
{
    const auto cam = camera(physicalId);
    if (!cam || (cam->flags() & WmMutexCameraDataHandler::kForeignCameraFlag))
        return QByteArray();
    const WmUuid local = WmCommonModule::instance()->moduleGUID();
    // The preferred server answers with its id before the parent is looked up, so the parent's
    // status matters only for other servers.
    if (cam->preferedServerId() == local)
        return local.toRfc4122();
    const WmResourcePool* pool = WmResourcePool::instance();
    const WmResourcePtr parent = pool ? pool->getResourceById(cam->getParentId()) : WmResourcePtr();
    if (parent && parent->getStatus() == Wm::ResourceStatus::online)
        return local.toRfc4122();
    return QByteArray();
}

} // namespace

QByteArray WmMutexCameraDataHandler::getUserData(const QString& name) const
{
    // For "CAMERA_INS_ab" the 11-character prefix is cut and "ab" is looked up; finding it is
    // enough, whichever server owns it.
    if (name.startsWith(CAM_INS_PREFIX))
        return camera(name.mid(CAM_INS_PREFIX.size())) ? localId() : QByteArray();
    if (name.startsWith(CAM_UPD_PREFIX))
        return forUpdate(name.mid(CAM_UPD_PREFIX.size()));
    if (name.startsWith(CAM_HISTORY_PREFIX))
    {
        const auto cam = camera(name.mid(CAM_HISTORY_PREFIX.size()));
        return cam && cam->getParentId() == WmCommonModule::instance()->moduleGUID() ? localId() : QByteArray();
    }
    return QByteArray();
}

bool WmMutexCameraDataHandler::checkUserData(const QString& name, const QByteArray& data) const
{
    // A prefix handled in getUserData must be listed here too, or its answers are accepted
    // unchecked.
    const bool isCameraLock =
        name.startsWith(CAM_INS_PREFIX) || name.startsWith(CAM_UPD_PREFIX) || name.startsWith(CAM_HISTORY_PREFIX);
    if (!isCameraLock || data.isEmpty())
        return true;
    // On server A, A's own id passes and B's id fails.
    return data == localId();
}

} // namespace ec2
