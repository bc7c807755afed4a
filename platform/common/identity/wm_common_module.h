// WmCommonModule: identity of this process: its module id, its running-instance id
// (new at every start), the obsolete server id, the system identity time and the
// administrator password data that the host configured. Set by the host at start-up;
// read from any thread. The password data are secrets: never log them.
#pragma once

#include "wm_uuid.h"

#include <QtCore/QString>

// What the deployment configured for the built-in administrator account. The database
// start-up applies it to the stored account (see WmDbManager::init).
struct WmAdminPasswordData
{
    // A password the administrator must have: applied at every start whenever the stored
    // credentials do not match it. Empty if none.
    QString password;
    // The deployment's fallback password: given to the administrator of a new database, or
    // of one whose administrator has no password, when `password` is empty. The server
    // program fills it from its environment or configuration. Empty if none.
    QString fallbackPassword;
    // A stored hash and HTTP Digest HA1 to put on the administrator as they are. Empty if none.
    QByteArray hash;
    QByteArray digest;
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

    // Set when the administrator password came from the fallback for a new database: the
    // change is stamped so that any administrator change made elsewhere wins over it.
    bool useLowPriorityAdminPasswordHach() const;
    void setUseLowPriorityAdminPasswordHach(const bool& value);

private:
    WmCommonModule();
    struct Private;
    Private* d;
};
