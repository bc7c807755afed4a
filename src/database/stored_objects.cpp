/*
 * Builds the keys of stored objects and tells removals from saves: collect() treats a command not
 * listed here as a save.
 */
#include "stored_objects.h"

namespace ec2 {
namespace stored {

QByteArray key(char kind, const WmUuid& id, const QByteArray& extra)
{
    QByteArray result;
    // Kind and id take a fixed 17 bytes, so extra needs no separator before it.
    result.reserve(1 + WmUuid::kSize + extra.size());
    result.append(kind);
    result.append(id.toRfc4122());
    result.append(extra);
    return result;
}

bool removesByKey(ApiCommand::Value command)
{
    switch (command)
    {
        case ApiCommand::removeResourceParam:
        case ApiCommand::removeResourceParams:
        case ApiCommand::removeCameraHistoryItem:
        case ApiCommand::removeCameraBookmarkTags:
        case ApiCommand::removeDiscoveryInformation:
        case ApiCommand::removeStoredFile:
            return true;
        default:
            return false;
    }
}

} // namespace stored
} // namespace ec2
