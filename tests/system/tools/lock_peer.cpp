// lock_peer: the real server program (same command line, "listening on URL" on standard
// output, a clean stop on SIGINT, SIGTERM or SIGHUP) that also takes cluster-wide locks on
// command, so that tests can make several real servers contend for one lock name. It reads
// control lines on standard input and answers on standard output, one flushed line each:
//
//     lock NAME TIMEOUT_MS  ->  "locked NAME" or "timeout NAME" when the outcome comes
//     unlock NAME           ->  "unlocked NAME" (the lock is released and its mutex freed;
//                              also after a time-out, before the name is claimed again)
//     servers               ->  "servers ID..." the alive server peers, sorted
//
// A line it cannot use gets "error LINE". The end of standard input stops the server: a
// lock peer whose test went away has nothing left to do.
//
// Ownership: the console owns the mutexes it made. Threading: everything here runs on the
// main thread, whose event loop delivers the control lines and the mutexes' time-outs.
#include "compatibility_items.h"
#include "distributed_mutex.h"
#include "distributed_mutex_manager.h"

#include "streamhub_core/command_line.h"
#include "streamhub_core/stream_hub_server.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QMetaObject>
#include <QtCore/QSocketNotifier>
#include <QtCore/QStringList>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <pthread.h>
#include <thread>
#include <unistd.h>

ec2::WmCompatibilityItemList localCompatibilityItems()
{
    return ec2::localCompatibilityItems();
}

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
    sigaddset(&stopSet, SIGHUP);
    return stopSet;
}

// The first stop signal ends the event loop; a second one ends the process at once.
void watchStopSignals(QCoreApplication* application)
{
    std::thread(
        [application]()
        {
            const sigset_t stopSet = stopSignals();
            int received = 0;
            sigwait(&stopSet, &received);
            QMetaObject::invokeMethod(application, "quit", Qt::QueuedConnection);
            sigwait(&stopSet, &received);
            std::_Exit(1);
        }).detach();
}

class LockConsole: public QObject
{
public:
    LockConsole(): m_notifier(STDIN_FILENO, QSocketNotifier::Read)
    {
        connect(&m_notifier, &QSocketNotifier::activated, this, [this]() { readInput(); });
    }

    // Released before the server stops, so peers still hear the deferred answers.
    void releaseAll() { m_mutexes.clear(); }

private:
    void readInput()
    {
        char buffer[4096];
        const ssize_t size = ::read(STDIN_FILENO, buffer, sizeof(buffer));
        if (size <= 0)
        {
            m_notifier.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        m_input.append(buffer, int(size));
        for (int end = m_input.indexOf('\n'); end >= 0; end = m_input.indexOf('\n'))
        {
            const QString line = QString::fromLocal8Bit(m_input.left(end)).trimmed();
            m_input.remove(0, end + 1);
            if (!line.isEmpty())
                execute(line);
        }
    }

    void execute(const QString& line)
    {
        const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        bool ok = true;
        if (words.size() == 3 && words[0] == QLatin1String("lock"))
        {
            const int timeoutMs = words[2].toInt(&ok);
            ok = ok && timeoutMs >= 0 && lock(words[1], timeoutMs);
        }
        else if (words.size() == 2 && words[0] == QLatin1String("unlock"))
        {
            ok = m_mutexes.erase(words[1]) > 0;
            if (ok)
                printLine(stdout, QStringLiteral("unlocked ") + words[1]);
        }
        else if (words.size() == 1 && words[0] == QLatin1String("servers"))
        {
            ok = printServers();
        }
        else
        {
            ok = false;
        }
        if (!ok)
            printLine(stdout, QStringLiteral("error ") + line);
    }

    bool lock(const QString& name, int timeoutMs)
    {
        ec2::WmDistributedMutexManager* manager = ec2::WmDistributedMutexManager::instance();
        if (!manager || m_mutexes.count(name) > 0)
            return false;
        std::unique_ptr<ec2::WmDistributedMutex> mutex(manager->createMutex(name));
        // locked() comes with the mutex's own lock held: report it from the event loop. The
        // mutex is the context, so a report still queued when it is freed is dropped.
        connect(mutex.get(), &ec2::WmDistributedMutex::locked, mutex.get(),
            [name]() { printLine(stdout, QStringLiteral("locked ") + name); }, Qt::QueuedConnection);
        connect(mutex.get(), &ec2::WmDistributedMutex::lockTimeout, mutex.get(),
            [name]() { printLine(stdout, QStringLiteral("timeout ") + name); }, Qt::QueuedConnection);
        ec2::WmDistributedMutex* claim = mutex.get();
        m_mutexes.emplace(name, std::move(mutex));
        claim->lockAsync(timeoutMs);
        return true;
    }

    bool printServers() const
    {
        ec2::WmDistributedMutexManager* manager = ec2::WmDistributedMutexManager::instance();
        if (!manager)
            return false;
        QStringList ids;
        for (const WmUuid& id: manager->bus()->aliveServerPeers())
            ids.append(id.toString());
        std::sort(ids.begin(), ids.end());
        ids.prepend(QStringLiteral("servers"));
        printLine(stdout, ids.join(QLatin1Char(' ')));
        return true;
    }

    QSocketNotifier m_notifier;
    QByteArray m_input;
    std::map<QString, std::unique_ptr<ec2::WmDistributedMutex>> m_mutexes;
};

} // namespace

int main(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    streamhub::CommandLine commandLine;
    QString error;
    if (!streamhub::parseCommandLine(arguments, &commandLine, &error) || commandLine.help)
    {
        printLine(stderr, QStringLiteral("lock_peer: %1").arg(error.isEmpty() ? streamhub::usage() : error));
        return 2;
    }

    const sigset_t stopSet = stopSignals();
    pthread_sigmask(SIG_BLOCK, &stopSet, nullptr);
    QCoreApplication application(argc, argv);
    streamhub::StreamHubServer server(commandLine);
    if (!server.start(&error))
    {
        printLine(stderr, QStringLiteral("lock_peer: %1").arg(error));
        return 1;
    }
    LockConsole console;
    printLine(stdout, QStringLiteral("listening on %1").arg(server.url()));
    watchStopSignals(&application);
    application.exec();
    console.releaseAll();
    // The released mutexes' timers were left for the event loop, which has ended.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    server.stop();
    return 0;
}
