// WmDistributedMutexManager: the registry of named cluster-wide locks of this process.
// The locks themselves travel over the message bus once peers exchange transactions; for
// now the registry only exists as the process-wide instance that the connection factory
// installs after the bus and drops before the bus goes. instance() and initStaticInstance
// may be called from any thread; the instance is owned by the static slot.
#pragma once

#include <QtCore/QObject>

namespace ec2 {

class WmDistributedMutexManager: public QObject
{
    Q_OBJECT

public:
    WmDistributedMutexManager() = default;

    // The process-wide manager; null before the factory installs one and after it dropped it.
    static WmDistributedMutexManager* instance();
    // Deletes the current process-wide manager, if any, and installs the given one (may be null).
    static void initStaticInstance(WmDistributedMutexManager* manager);
};

} // namespace ec2
