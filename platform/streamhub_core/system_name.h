// The system name this server uses: the configured one (--system-name, else systemName= in
// the config file) or the one an administrator set later with changeSystemName. The
// administrator's name is kept in DIR/system-name.json together with the configured name
// it replaced, and the later of the two wins at a start: the administrator's name while the
// configuration still says what it said at the change, the configured name once the
// configuration was edited to name another system (the kept name is then dropped).
//
// Pure functions apart from the file's reading and writing (written whole or not at all).
// Any thread.
#pragma once

#include <QtCore/QString>

#include <optional>

namespace streamhub {

extern const char* const kSystemNameFile; // "system-name.json"

// An administrator's change: the name, and the configured name it replaced.
struct ChangedSystemName
{
    QString name;
    QString replaces;
};

struct SystemNameChoice
{
    QString name;             // empty: none configured nor changed
    bool changedByAdministrator = false;
    bool dropKeptChange = false; // the configuration names another system since the change
};

SystemNameChoice chooseSystemName(const QString& configured, const std::optional<ChangedSystemName>& kept);

// The kept change in the data directory; nothing when there is none. False and *error
// when the file cannot be read or holds no usable name.
bool loadChangedSystemName(const QString& dataDir, std::optional<ChangedSystemName>* kept, QString* error);
// Keeps the change, or drops the file when the change names the configured name again.
bool keepChangedSystemName(const QString& dataDir, const ChangedSystemName& change, QString* error);
bool dropChangedSystemName(const QString& dataDir, QString* error);

} // namespace streamhub
