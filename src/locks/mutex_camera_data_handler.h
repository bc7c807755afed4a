// WmMutexCameraDataHandler: the user data of camera locks, whose names are a prefix and a
// camera's physical id. Every peer sends its own server id (16 bytes) when it is the one
// that has, serves or records the camera, else nothing; the holder of the lock accepts
// an entry only when it is empty or names the holder itself, so it learns whether
// another server claims the camera.
//
// Ownership: the host constructs it and installs it on the distributed mutex manager,
// and removes it before deleting it. Threading: any thread; no state of its own (it reads
// the process-wide resource pool and module id).
#pragma once

#include "distributed_mutex_manager.h"

namespace ec2 {

class WmMutexCameraDataHandler: public WmMutexUserDataHandler
{
public:
    static const QString CAM_INS_PREFIX;     // "CAMERA_INS_"
    static const QString CAM_UPD_PREFIX;     // "CAMERA_UPD_"
    static const QString CAM_HISTORY_PREFIX; // "CAMERA_HISTORY_"
    // A camera resource flag: the camera is mirrored here from elsewhere, and so is
    // never this server's to update.
    static constexpr quint32 kForeignCameraFlag = 0x400000;

    QByteArray getUserData(const QString& name) const override;
    bool checkUserData(const QString& name, const QByteArray& data) const override;
};

} // namespace ec2
