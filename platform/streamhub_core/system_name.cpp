/*
 * Keeps an administrator's change of the system name as a small JSON object in the data directory
 * and settles which name applies. What loadChangedSystemName() reads is meant for
 * chooseSystemName(), which touches no file: when it sets dropKeptChange, the file stays until
 * dropChangedSystemName() is called. The functions share no state but that file.
 */
#include "system_name.h"

#include "common/identity/wm_system_name.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QSaveFile>

namespace streamhub {

const char* const kSystemNameFile = "system-name.json";

namespace {

const QString kNameKey = QStringLiteral("name");
const QString kReplacesKey = QStringLiteral("replaces");

QString filePath(const QString& dataDir)
{
    return QDir(dataDir).filePath(QLatin1String(kSystemNameFile));
}

} // namespace

SystemNameChoice chooseSystemName(const QString& configured, const std::optional<ChangedSystemName>& kept)
{
    SystemNameChoice choice;
    choice.name = configured;
    if (!kept)
        return choice;
    // With "B" kept as replacing "A", a configured "A" yields "B"; a configured "C" yields "C" and
    // dropKeptChange.
    if (kept->replaces != configured)
    {
        choice.dropKeptChange = true;
        return choice;
    }
    choice.name = kept->name;
    choice.changedByAdministrator = true;
    return choice;
}

bool loadChangedSystemName(const QString& dataDir, std::optional<ChangedSystemName>* kept, QString* error)
{
    // Cleared first, so that a missing file or a failure never leaves the caller an earlier value.
    kept->reset();
    QFile file(filePath(dataDir));
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly))
    {
        *error = QStringLiteral("cannot read %1").arg(file.fileName());
        return false;
    }
    const QJsonDocument document = QJsonDocument::fromJson(file.read(64 * 1024));
    const QJsonObject object = document.object();
    ChangedSystemName change;
    // A name kept before names lost their edge spaces: the one its peers have seen since.
    change.name = object.value(kNameKey).toString().trimmed();
    // Not trimmed, unlike the name: chooseSystemName() compares it exactly with the configured
    // one.
    change.replaces = object.value(kReplacesKey).toString();
    QString reason;
    if (!document.isObject() || !isUsableSystemName(change.name, &reason))
    {
        *error = QStringLiteral("%1 holds no usable system name; remove it to use the configured one")
            .arg(file.fileName());
        return false;
    }
    *kept = change;
    return true;
}

bool keepChangedSystemName(const QString& dataDir, const ChangedSystemName& change, QString* error)
{
    if (change.name == change.replaces)
        return dropChangedSystemName(dataDir, error);
    QJsonObject object;
    object.insert(kNameKey, change.name);
    object.insert(kReplacesKey, change.replaces);
    QSaveFile file(filePath(dataDir));
    // QSaveFile replaces the old file only in commit(), so a failure before that leaves the
    // earlier change readable.
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(object).toJson()) < 0 || !file.commit())
    {
        *error = QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString());
        return false;
    }
    return true;
}

bool dropChangedSystemName(const QString& dataDir, QString* error)
{
    QFile file(filePath(dataDir));
    // A file already gone counts as dropped, so repeating the call is harmless.
    if (!file.exists() || file.remove())
        return true;
    *error = QStringLiteral("cannot remove %1: %2").arg(file.fileName(), file.errorString());
    return false;
}

} // namespace streamhub
