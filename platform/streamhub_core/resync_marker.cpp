#include "resync_marker.h"

#include "admin_password.h"

#include "common/encoding/wm_json.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStringList>

namespace streamhub {

const char* const kResyncMarkerFile = "resync-pending";
const char* const kReplacedDatabaseSuffix = ".before-resync";

namespace {

// A marker is a few kilobytes; anything much larger was not written by this program.
constexpr qint64 kMaxMarkerBytes = 1 << 20;

const char* const kCompanions[] = {"-wal", "-shm", "-journal"};

} // namespace

bool writeResyncMarker(const QString& path, const ResyncCarry& carry, QString* error)
{
    return writeSecretFile(path, QJson::serialized(carry) + '\n', error);
}

bool readResyncMarker(const QString& path, ResyncCarry* carry)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxMarkerBytes)
        return false;
    bool ok = false;
    const ResyncCarry read = QJson::deserialized<ResyncCarry>(file.readAll().trimmed(), ResyncCarry(), &ok);
    if (!ok)
        return false;
    *carry = read;
    return true;
}

bool moveDatabaseAside(const QString& database, QString* movedTo, QString* error)
{
    const QString replaced = database + QLatin1String(kReplacedDatabaseSuffix);
    QStringList suffixes{QString()};
    for (const char* companion: kCompanions)
        suffixes.append(QLatin1String(companion));
    for (const QString& suffix: suffixes)
    {
        if (QFileInfo::exists(replaced + suffix) && !QFile::remove(replaced + suffix))
        {
            *error = QStringLiteral("cannot remove %1 to move the database aside").arg(replaced + suffix);
            return false;
        }
    }
    for (const QString& suffix: suffixes)
    {
        if (QFileInfo::exists(database + suffix) && !QFile::rename(database + suffix, replaced + suffix))
        {
            *error = QStringLiteral("cannot move %1 to %2 to take the system's data from the peers")
                .arg(database + suffix, replaced + suffix);
            return false;
        }
    }
    *movedTo = replaced;
    return true;
}

} // namespace streamhub
