// lock_peer: the real server program (the server core's entry: same command line, output
// and stop) that also takes cluster-wide locks on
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
#include "connection/compatibility_items.h"
#include "locks/distributed_mutex.h"
#include "locks/distributed_mutex_manager.h"

#include "streamhub_core/streamhub_main.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QSocketNotifier>
#include <QtCore/QStringList>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <unistd.h>

ec2::WmCompatibilityItemList localCompatibilityItems()
{
    return ec2::localCompatibilityItems();
}

namespace {

// One answer line, at once: the test waits for it.
void say(const QString& text)
{
    std::fputs((text + QLatin1Char('\n')).toLocal8Bit().constData(), stdout);
    std::fflush(stdout);
}

class LockConsole: public QObject
{
public:
    LockConsole(): m_notifier(STDIN_FILENO, QSocketNotifier::Read)
    {
        connect(&m_notifier, &QSocketNotifier::activated, this, [this]() { readInput(); });
    }

    // The locks go before the server stops, so that peers still hear the deferred answers.
    ~LockConsole() override { m_mutexes.clear(); }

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
                say(QStringLiteral("unlocked ") + words[1]);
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
            say(QStringLiteral("error ") + line);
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
            [name]() { say(QStringLiteral("locked ") + name); }, Qt::QueuedConnection);
        connect(mutex.get(), &ec2::WmDistributedMutex::lockTimeout, mutex.get(),
            [name]() { say(QStringLiteral("timeout ") + name); }, Qt::QueuedConnection);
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
        say(ids.join(QLatin1Char(' ')));
        return true;
    }

    QSocketNotifier m_notifier;
    QByteArray m_input;
    std::map<QString, std::unique_ptr<ec2::WmDistributedMutex>> m_mutexes;
};

} // namespace

int main(int argc, char** argv)
{
    return streamhub::streamHubMainWith(argc, argv, []() { return std::make_unique<LockConsole>(); });
}
