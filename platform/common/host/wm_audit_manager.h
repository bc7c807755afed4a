// WmAuditManager: the host's audit trail of who changed what through the API. The library
// prepares a record (the session of the request and the kind of change), adds the ids of
// the objects concerned and at most a "description", and hands it over; what happens to
// it then is the host's. One process-wide instance made by the host. addAuditRecord and
// notifySettingsChanged are called from the request threads concurrently, so
// implementations are thread-safe; the default ones write a log line (user and host
// names, the kind, ids and description: never a secret).
#pragma once

#include "common/http/wm_auth_session.h"
#include "common/concurrency/singleton.h"
#include "common/identity/wm_uuid.h"

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <vector>

namespace Wm {

// Kinds of audited change; bit values, fixed.
enum AuditRecordType: int
{
    AR_NotDefined = 0,
    AR_UserUpdate = 0x4,
    AR_CameraUpdate = 0x40,        // camera user attributes
    AR_ServerUpdate = 0x400,       // server user attributes
    AR_BEventUpdate = 0x800,
    AR_CameraRemove = 0x2000,
    AR_ServerRemove = 0x4000,
    AR_BEventRemove = 0x8000,
    AR_UserRemove = 0x10000,
    AR_BEventReset = 0x20000,
    AR_DatabaseRestore = 0x40000,
};

} // namespace Wm

struct WmAuditRecord
{
    WmAuthSession authSession;
    Wm::AuditRecordType eventType = Wm::AR_NotDefined;
    qint64 createdTimeSec = 0;
    std::vector<WmUuid> resources;
    QMap<QByteArray, QByteArray> params;

    void addParam(const QByteArray& name, const QByteArray& value) { params.insert(name, value); }
};

class WmAuditManager: public Singleton<WmAuditManager>
{
public:
    virtual ~WmAuditManager() = default;

    // A record of the session and kind, stamped with the current time.
    static WmAuditRecord prepareRecord(const WmAuthSession& session, Wm::AuditRecordType type);

    // Takes the record into the trail; answers its number in the trail.
    virtual int addAuditRecord(const WmAuditRecord& record);
    // A system setting (an administrator parameter) of that name was changed.
    virtual void notifySettingsChanged(const WmAuthSession& session, const QString& paramName);
    // A client opened or closed its transaction connection.
    virtual void at_connectionOpened(const WmAuthSession& session);
    virtual void at_connectionClosed(const WmAuthSession& session);
};
