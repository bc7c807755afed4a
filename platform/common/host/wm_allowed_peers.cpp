/*
 * Keeps one process-wide set of peer ids behind a read-write lock, handing out copies; an empty
 * set admits every id.
 */
#include "wm_allowed_peers.h"

#include <QtCore/QReadWriteLock>

namespace {

QReadWriteLock lock;
QSet<WmUuid> allowed;

} // namespace

QSet<WmUuid> WmAllowedPeers::get()
{
    QReadLocker locker(&lock);
    return allowed;
}

void WmAllowedPeers::set(const QSet<WmUuid>& peers)
{
    QWriteLocker locker(&lock);
    allowed = peers;
}

bool WmAllowedPeers::admits(const WmUuid& peerId)
{
    QReadLocker locker(&lock);
    return allowed.isEmpty() || allowed.contains(peerId);
}
