/*
 * Keeps the process's identity values in one lazily created object behind a read-write lock. Two
 * macros generate the accessors, so getters run side by side while a setter excludes them. Each
 * call locks on its own: two getters in a row may straddle a setter and return values from
 * different moments.
 */
#include "wm_common_module.h"

#include <QtCore/QReadWriteLock>

struct WmCommonModule::Private
{
    mutable QReadWriteLock lock;
    // Both ids start out random, so they differ between processes and between starts until a
    // setter replaces them.
    WmUuid moduleGuid = WmUuid::createUuid();
    WmUuid runningInstanceGuid = WmUuid::createUuid();
    WmUuid obsoleteServerGuid;
    qint64 systemIdentityTime = 0;
    QString systemName;
    WmAdminPasswordData adminPassword;
    bool useLowPriorityAdminPasswordHash = false;
};

WmCommonModule::WmCommonModule(): d(new Private) {}

WmCommonModule* WmCommonModule::instance()
{
    // Lives for the whole process: ids must stay valid in late destructors.
    static WmCommonModule* module = new WmCommonModule();
    return module;
}

// Returns by value: the copy is finished before the lock is released.
#define WM_GETTER(Type, name, member) \
    Type WmCommonModule::name() const { QReadLocker lock(&d->lock); return d->member; }
// Taking const Type& even for bool and qint64 is why the header declares those setters that way;
// the signatures must match.
#define WM_SETTER(Type, name, member) \
    void WmCommonModule::name(const Type& value) { QWriteLocker lock(&d->lock); d->member = value; }

WM_GETTER(WmUuid, moduleGUID, moduleGuid)
WM_SETTER(WmUuid, setModuleGUID, moduleGuid)
WM_GETTER(WmUuid, runningInstanceGUID, runningInstanceGuid)
WM_SETTER(WmUuid, setRunningInstanceGUID, runningInstanceGuid)
WM_GETTER(WmUuid, obsoleteServerGuid, obsoleteServerGuid)
WM_SETTER(WmUuid, setObsoleteServerGuid, obsoleteServerGuid)
WM_GETTER(qint64, systemIdentityTime, systemIdentityTime)
WM_SETTER(qint64, setSystemIdentityTime, systemIdentityTime)
WM_GETTER(QString, systemName, systemName)
WM_SETTER(QString, setSystemName, systemName)
WM_GETTER(WmAdminPasswordData, adminPasswordData, adminPassword)
WM_SETTER(WmAdminPasswordData, setAdminPasswordData, adminPassword)
WM_GETTER(bool, useLowPriorityAdminPasswordHach, useLowPriorityAdminPasswordHash)
WM_SETTER(bool, setUseLowPriorityAdminPasswordHach, useLowPriorityAdminPasswordHash)
