#include "admin_password.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace streamhub {

const char* const kAdminPasswordEnvironment = "STREAMHUB_ADMIN_PASSWORD";
const char* const kInitialAdminPasswordFile = "initial-admin-password";

QString generatePassword(int length)
{
    static const char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    const quint32 size = quint32(sizeof(kAlphabet) - 1);
    QString result;
    for (int i = 0; i < length; ++i)
        result.append(QLatin1Char(kAlphabet[QRandomGenerator::system()->bounded(size)]));
    return result;
}

bool writeSecretFile(const QString& path, const QByteArray& content, QString* error)
{
    const QByteArray nativePath = QFile::encodeName(path);
    // A new file: nobody else may have opened it, and a link there is not followed.
    if (::unlink(nativePath.constData()) != 0 && errno != ENOENT)
    {
        *error = QStringLiteral("cannot replace %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    const int fd = ::open(nativePath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        *error = QStringLiteral("cannot create %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    bool ok = ::fchmod(fd, 0600) == 0;
    qint64 written = 0;
    while (ok && written < content.size())
    {
        const ssize_t n = ::write(fd, content.constData() + written, size_t(content.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        written += n > 0 ? n : 0;
    }
    ok = ::fsync(fd) == 0 && ok;
    const int savedErrno = errno;
    ::close(fd);
    if (!ok)
    {
        *error = QStringLiteral("cannot write %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(savedErrno)));
        ::unlink(nativePath.constData());
    }
    return ok;
}

namespace {

// The password a file of ours holds; empty when there is none.
QString passwordInFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > 4096)
        return QString();
    return QString::fromUtf8(file.readAll()).trimmed();
}

} // namespace

bool resolveAdminPassword(const QString& dataDir, bool newDatabase, const QString& environmentValue,
    const QString& configValue, AdminPassword* result, QString* error, bool keepGenerated)
{
    AdminPassword password;
    password.file = QDir(dataDir).filePath(QLatin1String(kInitialAdminPasswordFile));
    if (!environmentValue.isEmpty())
    {
        password.source = AdminPassword::Source::environment;
        password.password = environmentValue;
    }
    else if (!configValue.isEmpty())
    {
        password.source = AdminPassword::Source::configFile;
        password.password = configValue;
    }
    else if (QString kept = newDatabase && keepGenerated ? passwordInFile(password.file) : QString(); !kept.isEmpty())
    {
        password.source = AdminPassword::Source::kept;
        password.password = kept;
    }
    else if (newDatabase)
    {
        password.source = AdminPassword::Source::generated;
        password.password = generatePassword();
        if (!writeSecretFile(password.file, password.password.toUtf8() + '\n', error))
            return false;
    }
    *result = password;
    return true;
}

QString loginHint(const AdminPassword& password)
{
    const QString user = QStringLiteral("log in as user \"admin\"");
    if (password.ignored)
    {
        const QString origin = password.source == AdminPassword::Source::environment
            ? QStringLiteral("%1 is ignored").arg(QLatin1String(kAdminPasswordEnvironment))
            : QStringLiteral("adminPassword of the config file is ignored");
        return user + QStringLiteral(" with the administrator password of this database (%1: the database "
            "already has an administrator password)").arg(origin);
    }
    switch (password.source)
    {
        case AdminPassword::Source::environment:
            return user + QStringLiteral(" with the password from the environment variable %1")
                .arg(QLatin1String(kAdminPasswordEnvironment));
        case AdminPassword::Source::configFile:
            return user + QStringLiteral(" with the password from the config file");
        case AdminPassword::Source::generated:
            return user + QStringLiteral(" with the password in %1").arg(password.file);
        case AdminPassword::Source::kept:
        case AdminPassword::Source::none:
            break;
    }
    if (QFileInfo::exists(password.file))
        return user + QStringLiteral(" with the password in %1, unless it was changed since").arg(password.file);
    return user + QStringLiteral(" with the administrator password of this database");
}

} // namespace streamhub
