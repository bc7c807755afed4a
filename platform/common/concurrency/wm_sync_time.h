// WmSyncTime: the process's synchronised clock in milliseconds since the epoch. The
// time synchronisation of the library installs its source once; until then (and after
// it is removed) the local clock answers. Any thread.
#pragma once

#include <QtCore/QtGlobal>

#include <functional>

namespace WmSyncTime {

qint64 currentMSecsSinceEpoch();
// An empty function restores the local clock.
void setSource(std::function<qint64()> source);

} // namespace WmSyncTime
