// The fallback password of the built-in administrator "admin": a deployment setting,
// taken from the environment (STREAMHUB_ADMIN_PASSWORD), else from the config file; a new
// database without either gets a random one, written to DIR/initial-admin-password with
// mode 0600. The password itself is never logged or printed; the login hint names only
// where it is. Any thread; the file is written by the one start-up thread.
#pragma once

#include <QtCore/QString>

namespace streamhub {

struct AdminPassword
{
    enum class Source
    {
        none,           // an existing database keeps the password it has
        environment,
        configFile,
        generated,      // written to `file`
        kept,           // generated earlier, read from `file`: a database that takes the
                        // system's data in place of this server's keeps it
    };

    Source source = Source::none;
    QString password;   // empty for Source::none
    QString file;       // the generated password's file; also an earlier one still lying there
    // The environment's or config file's password is not the administrator's: the
    // database had a password of its own already.
    bool ignored = false;
};

extern const char* const kAdminPasswordEnvironment;   // "STREAMHUB_ADMIN_PASSWORD"
extern const char* const kInitialAdminPasswordFile;   // "initial-admin-password"

// Chooses the password. False and *error when a generated one cannot be written.
// `keepGenerated`: the new database replaces this server's own (it takes the system's data),
// so a password generated earlier and still in its file is taken rather than a new one.
bool resolveAdminPassword(const QString& dataDir, bool newDatabase, const QString& environmentValue,
    const QString& configValue, AdminPassword* result, QString* error, bool keepGenerated = false);

// Writes the text as the file's only content with mode 0600 (replacing a file or link of
// that name).
bool writeSecretFile(const QString& path, const QByteArray& content, QString* error);

// A random password of letters and digits from the system's random source.
QString generatePassword(int length = 24);

// One line telling how to log in: the user name and where the password is.
QString loginHint(const AdminPassword& password);

} // namespace streamhub
