/*
 * Clock reads share a lock that installing a source takes exclusively.
 */
#include "wm_sync_time.h"

#include <QtCore/QDateTime>
#include <QtCore/QReadWriteLock>

namespace WmSyncTime {
namespace {

QReadWriteLock g_lock;
std::function<qint64()> g_source;

} // namespace

qint64 currentMSecsSinceEpoch()
{
    // Held through the call, so the source itself must not call setSource.
    QReadLocker lock(&g_lock);
    return g_source ? g_source() : QDateTime::currentMSecsSinceEpoch();
}

void setSource(std::function<qint64()> source)
{
    QWriteLocker lock(&g_lock);
    g_source = std::move(source);
}

} // namespace WmSyncTime
