/*
 * Keeps two process-wide values behind one mutex. The getters return copies made under the lock,
 * so no caller holds a reference to a value that another thread is replacing.
 */
#include "wm_trellis_connection_factory.h"

#include <QtCore/QMutex>

namespace {

QMutex g_mutex;
WmUuid g_videowallGuid;
QUrl g_url;

} // namespace

WmUuid WmTrellisConnectionFactory::videowallGuid()
{
    QMutexLocker lock(&g_mutex);
    return g_videowallGuid;
}

void WmTrellisConnectionFactory::setVideowallGuid(const WmUuid& id)
{
    QMutexLocker lock(&g_mutex);
    g_videowallGuid = id;
}

QUrl WmTrellisConnectionFactory::url()
{
    QMutexLocker lock(&g_mutex);
    return g_url;
}

void WmTrellisConnectionFactory::setUrl(const QUrl& url)
{
    QMutexLocker lock(&g_mutex);
    g_url = url;
}
