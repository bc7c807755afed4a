/*
 * Holds one process-wide id; the getter copies it under the mutex, so no caller sees a
 * half-written value.
 */
#include "wm_trellis_connection_factory.h"

#include <QtCore/QMutex>

namespace {

QMutex g_mutex;
WmUuid g_videowallGuid;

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
