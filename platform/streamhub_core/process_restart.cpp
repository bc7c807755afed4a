#include "process_restart.h"

#include <QtCore/QByteArray>
#include <QtCore/QFile>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace streamhub {
namespace {

// The option's name without its dashes, "" for no option ("--" ends them all).
QString optionName(const QString& argument)
{
    if (!argument.startsWith(QLatin1Char('-')) || argument == QLatin1String("-") || argument == QLatin1String("--"))
        return QString();
    const QString name = argument.mid(argument.startsWith(QLatin1String("--")) ? 2 : 1);
    return name.left(name.indexOf(QLatin1Char('=')));
}

// The options that take a value (command_line.cpp): given without "=", the next argument is it.
bool takesValue(const QString& name)
{
    static const QStringList valued{QStringLiteral("data-dir"), QStringLiteral("listen"), QStringLiteral("peer"),
        QStringLiteral("system-name"), QStringLiteral("config")};
    return valued.contains(name);
}

// What the new image must not inherit: sockets and files this run opened without
// close-on-exec (a peer's connection would stay open with nobody reading it).
void closeOnExecAbove2()
{
    DIR* directory = ::opendir("/proc/self/fd");
    if (!directory)
    {
        for (int fd = 3; fd < 1024; ++fd)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        return;
    }
    const int own = ::dirfd(directory);
    while (const dirent* entry = ::readdir(directory))
    {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own)
            continue;
        ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
    }
    ::closedir(directory);
}

} // namespace

QStringList restartArguments(const QStringList& arguments, const QString& host, quint16 port)
{
    QStringList result = arguments.mid(0, 1);
    for (int i = 1; i < arguments.size(); ++i)
    {
        const QString name = optionName(arguments[i]);
        const bool withSeparateValue = takesValue(name) && !arguments[i].contains(QLatin1Char('='))
            && i + 1 < arguments.size();
        if (name != QLatin1String("listen"))
        {
            result.append(arguments[i]);
            if (withSeparateValue)
                result.append(arguments[i + 1]);
        }
        if (withSeparateValue)
            ++i;
    }
    const QString address = host.contains(QLatin1Char(':')) ? QStringLiteral("[%1]").arg(host) : host;
    result << QStringLiteral("--listen") << QStringLiteral("%1:%2").arg(address).arg(port);
    return result;
}

bool restartProcess(const QStringList& arguments, QString* error)
{
    if (arguments.isEmpty())
    {
        *error = QStringLiteral("no program name to restart");
        return false;
    }
    std::vector<QByteArray> bytes;
    for (const QString& argument: arguments)
        bytes.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& item: bytes)
        argv.push_back(item.data());
    argv.push_back(nullptr);

    closeOnExecAbove2();
    ::execv("/proc/self/exe", argv.data());
    // Without /proc: the program by the name it was started with.
    const int procErrno = errno;
    ::execv(argv[0], argv.data());
    *error = QStringLiteral("cannot run the program again: %1")
        .arg(QString::fromLocal8Bit(std::strerror(errno == ENOENT ? procErrno : errno)));
    return false;
}

} // namespace streamhub
