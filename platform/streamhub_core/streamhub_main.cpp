#include "streamhub_main.h"

#include "command_line.h"
#include "crash_handler.h"
#include "process_restart.h"
#include "common/identity/wm_app_info.h"
#include "stream_hub_server.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QMetaObject>
#include <QtCore/QStringList>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>

namespace {

void printLine(std::FILE* stream, const QString& text)
{
    const QByteArray line = text.toLocal8Bit() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stream);
    std::fflush(stream);
}

sigset_t stopSignals()
{
    sigset_t stopSet;
    sigemptyset(&stopSet);
    sigaddset(&stopSet, SIGINT);
    sigaddset(&stopSet, SIGTERM);
    sigaddset(&stopSet, SIGHUP);   // a closed terminal or a service manager's stop
    return stopSet;
}

// From here on the stop signals wait for sigwait, in every thread started later.
void blockStopSignals()
{
    const sigset_t stopSet = stopSignals();
    pthread_sigmask(SIG_BLOCK, &stopSet, nullptr);
}

// A stop signal came: the server stops for good, even when it was about to restart.
std::atomic<bool> g_stopSignalled{false};
// Set by the main thread before a restart: the watcher stops taking signals unless one
// came already, so that one sent now stays pending and stops the restarted program.
std::atomic<bool> g_handOver{false};
std::atomic<bool> g_watcherDone{false};

// The first stop signal ends the event loop; a second one ends the process at once
// (committed changes are on disk either way).
void watchStopSignals(QCoreApplication* application)
{
    std::thread(
        [application]()
        {
            const sigset_t stopSet = stopSignals();
            const timespec tick{0, 100 * 1000 * 1000};
            int count = 0;
            for (;;)
            {
                if (count == 0 && g_handOver)
                {
                    g_watcherDone = true;
                    return;
                }
                if (sigtimedwait(&stopSet, nullptr, &tick) < 0)
                    continue;
                if (++count > 1)
                    std::_Exit(1);
                g_stopSignalled = true;
                QMetaObject::invokeMethod(application, "quit", Qt::QueuedConnection);
            }
        }).detach();
}

// True once the watcher has handed the stop signals over to the next image; false when
// one came first (the server then stays stopped).
bool handOverStopSignals()
{
    g_handOver = true;
    while (!g_watcherDone && !g_stopSignalled)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !g_stopSignalled;
}

} // namespace

int streamHubMain(int argc, char** argv)
{
    return streamhub::streamHubMainWith(argc, argv, {});
}

int streamhub::streamHubMainWith(int argc, char** argv, const Companion& companion)
{
    // Everything the server writes (the database, SQLite's -wal and -shm, backups, dumps,
    // the log) holds or reveals credentials: the owner's alone, whatever umask it was given.
    ::umask(S_IRWXG | S_IRWXO);

    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));

    streamhub::CommandLine commandLine;
    QString error;
    if (!streamhub::parseCommandLine(arguments, &commandLine, &error))
    {
        printLine(stderr, QStringLiteral("streamhub: %1 (see --help)").arg(error));
        return 2;
    }
    if (commandLine.help)
    {
        std::fputs(streamhub::usage().toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (commandLine.version)
    {
        printLine(stdout, QStringLiteral("streamhub %1").arg(WmAppInfo::applicationVersion()));
        return 0;
    }

    blockStopSignals();
    QCoreApplication application(argc, argv);
    streamhub::StreamHubServer server(commandLine);
    if (!server.start(&error))
    {
        printLine(stderr, QStringLiteral("streamhub: %1").arg(error));
        return 1;
    }
    // From here on a fatal signal leaves a crash file for the crash reporter.
    if (!streamhub::installCrashHandler(server.crashDirectory(), QStringLiteral("streamhub"), &error))
        printLine(stderr, QStringLiteral("streamhub: %1; crashes leave no crash file").arg(error));
    printLine(stdout, QStringLiteral("listening on %1").arg(server.url()));
    printLine(stdout, server.loginHint());

    std::unique_ptr<QObject> companionObject = companion ? companion() : nullptr;
    watchStopSignals(&application);
    application.exec();
    companionObject.reset();
    // What the companion left for deletion would wait for an event loop that has ended.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    server.stop();
    // The next start takes the restored data (or the system's): same program, same address.
    if (server.restartRequested() && handOverStopSignals())
    {
        printLine(stdout, QStringLiteral("restarting"));
        if (!streamhub::restartProcess(
            streamhub::restartArguments(arguments, commandLine.listenHost, server.boundPort()), &error))
        {
            printLine(stderr, QStringLiteral("streamhub: %1; start it again to take the new data").arg(error));
            return 1;
        }
    }
    return 0;
}
