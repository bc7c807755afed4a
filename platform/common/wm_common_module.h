// WmCommonModule: identity of this process: its module id, its running-instance id
// (new at every start), the obsolete server id, the system identity time and the
// administrator password data that the host configured. Set by the host at start-up;
// read from any thread.
#pragma once

#include "wm_uuid.h"

#include <QtCore/QString>

struct WmAdminPasswordData
{
    // The plain password the host configured for the built-in administrator; empty if none.
    QString password;
};

class WmCommonModule
{
public:
    static WmCommonModule* instance();

    WmUuid moduleGUID() const;
    void setModuleGUID(const WmUuid& id);

    WmUuid runningInstanceGUID() const;
    void setRunningInstanceGUID(const WmUuid& id);

    WmUuid obsoleteServerGuid() const;
    void setObsoleteServerGuid(const WmUuid& id);

    qint64 systemIdentityTime() const;
    void setSystemIdentityTime(const qint64& value);

    QString systemName() const;
    void setSystemName(const QString& name);

    WmAdminPasswordData adminPasswordData() const;
    void setAdminPasswordData(const WmAdminPasswordData& data);

private:
    WmCommonModule();
    struct Private;
    Private* d;
};
