/*
 * Runs the changes of client peers on a few worker threads, with at most one change under way per
 * user. post() queues a task under its user; work() takes the next one whose user is not in
 * m_running and passes it a callback; calling that leads to answered(), which frees the user and
 * wakes the waiters. The queue, m_running, the thread list and m_stopping are guarded by m_mutex.
 * The log functions word the line for a change that was dropped or failed.
 */
#include "client_change_runner.h"

#include "database/db_manager.h"

#include <algorithm>
#include <exception>
#include <mutex>

namespace ec2 {

// Without a database manager the answer is ioError, not success with an empty list.
ErrorCode WmDbStoredRecords::readUsers(ApiUserDataList* users)
{
    WmDbManager* db = WmDbManager::instance();
    return db ? db->doQuery(WmUuid(), *users) : ErrorCode::ioError;
}

ErrorCode WmDbStoredRecords::readServers(ApiStreamHubDataList* servers)
{
    WmDbManager* db = WmDbManager::instance();
    return db ? db->doQuery(WmUuid(), *servers) : ErrorCode::ioError;
}

WmClientChangeRunner::WmClientChangeRunner():
    m_fullWarning(QStringLiteral("Dropped changes from client peers: their user has as many changes waiting as it may"),
        WmLog::TransactionChannel, 1000)
{
}

WmClientChangeRunner::~WmClientChangeRunner()
{
    stop();
}

void WmClientChangeRunner::stop()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        // Taken out under the lock but joined outside it, as work() needs the mutex to finish. A
        // second stop(), such as the destructor's, finds no threads left to join.
        threads.swap(m_threads);
    }
    m_changed.notify_all();
    for (std::thread& thread: threads)
        thread.join();
    // The changes under way hold no thread: their answers come from the group commit.
    std::unique_lock<std::mutex> lock(m_mutex);
    // A task has to call its callback sooner or later, or throw a std::exception before it
    // returns; otherwise its user stays in m_running and this wait does not end.
    m_changed.wait(lock, [this]() { return m_running.isEmpty(); });
}

int WmClientChangeRunner::queuedCount(const WmUuid& userId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.countOf(userId);
}

// A glance only: the queue may fill once the mutex is released, so post() checks again. A limit of
// 0 or less counts as 1.
bool WmClientChangeRunner::hasRoom(const WmUuid& userId) const
{
    const int bound = std::max(1, ServerQueryProcessor::batcher().limits().maxQueuedPerUser);
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_stopping && m_queue.countOf(userId) < bound;
}

bool WmClientChangeRunner::post(const WmUuid& userId, const WmUuid& clientId, Task task)
{
    const int bound = std::max(1, ServerQueryProcessor::batcher().limits().maxQueuedPerUser);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping)
            return false;
        if (m_queue.countOf(userId) >= bound)
        {
            m_fullWarning.refused(clientId);
            return false;
        }
        m_queue.push(userId, std::move(task));
        // Threads start with the first accepted change. This happens under the same lock as the
        // m_stopping check, so none is added after stop() has taken the list.
        while (int(m_threads.size()) < kThreads)
            m_threads.emplace_back([this]() { work(); });
    }
    m_changed.notify_one();
    return true;
}

// Takes the next change of the next user in turn that has none under way, and hands it
// on; what is queued still runs after stop() was asked.
void WmClientChangeRunner::work()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;)
    {
        WmUuid userId;
        Task task;
        const auto idle = [this](const WmUuid& user) { return !m_running.contains(user); };
        // The predicate itself takes the item, so finding a change and removing it are one step
        // under the lock. While stopping, a queue whose users are all busy keeps the thread
        // waiting until answered() wakes it; task stays empty only when the queue has run dry.
        m_changed.wait(lock, [&]() { return m_queue.popFor(idle, &userId, &task) || (m_stopping && m_queue.empty()); });
        if (!task)
            return;
        // Marked before the mutex is released, so another thread cannot take this user's next
        // change. With a1 and a2 queued for one user and b1 for another, a1 and b1 may run
        // together, while a2 waits for the answer to a1.
        m_running.insert(userId);
        lock.unlock();
        // Shared by all copies of the callback. If a task answered and then threw, a second
        // removal could free the user while the next change is already under way.
        auto once = std::make_shared<std::once_flag>();
        const Done answered = [this, userId, once]() { std::call_once(*once, [&]() { this->answered(userId); }); };
        try
        {
            task(answered);
        }
        catch (const std::exception& error)
        {
            WM_WARNING(QStringLiteral("WmClientChangeRunner: a change failed: %1").arg(QString::fromLocal8Bit(error.what())));
            answered();
        }
        // Destroys what the task captured while the mutex is free; at the end of the iteration it
        // would happen under the lock.
        task = nullptr;
        lock.lock();
    }
}

void WmClientChangeRunner::answered(const WmUuid& userId)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running.remove(userId);
    }
    // That user's next change may go now, on either thread (and stop() may be waiting).
    m_changed.notify_all();
}

void WmClientChangeRunner::logRefused(ApiCommand::Value command, const WmAuthSession& session,
    const WmUuid& clientId, const ChangeCheck& check)
{
    using Outcome = ChangeCheck::Outcome;
    switch (check.outcome)
    {
        case Outcome::allowed:
            return;
        case Outcome::refused:
            WM_LOG(WmLog::TransactionChannel, WmLog::Warning, QStringLiteral(
                "Dropped %1 from client peer %2: user \"%3\" may not make that change")
                .arg(ApiCommand::toString(command), clientId.toString(), session.userName));
            return;
        case Outcome::unreadable:
            WM_LOG(WmLog::TransactionChannel, WmLog::Warning, QStringLiteral(
                "Dropped %1 from client peer %2: the stored users and servers cannot be read to check it")
                .arg(ApiCommand::toString(command), clientId.toString()));
            return;
        case Outcome::tooManyItems:
            logDropped(command, session, clientId, QStringLiteral("it carries %1 items, a user who is not an "
                "administrator may change at most %2 in one update").arg(check.items)
                .arg(ServerQueryProcessor::batcher().limits().maxItemsPerUpdate));
            return;
        case Outcome::overBound:
            // The code is only a fallback here: logFailure prints the reason when there is one.
            logFailure(command, clientId, ErrorCode::tooLarge, check.reason);
            return;
        case Outcome::badRecord:
        case Outcome::badInput:
            break;
    }
    WM_LOG(WmLog::TransactionChannel, WmLog::Warning, QStringLiteral("Dropped %1 from client peer %2: %3")
        .arg(ApiCommand::toString(command), clientId.toString(), check.reason));
}

void WmClientChangeRunner::logDropped(ApiCommand::Value command, const WmAuthSession& session,
    const WmUuid& clientId, const QString& reason)
{
    // The texts are filled in by one call, so a "%4" inside a user name is printed as it stands
    // and not taken for a marker.
    WM_LOG(WmLog::TransactionChannel, WmLog::Warning, QStringLiteral("Dropped %1 from client peer %2 of user \"%3\": %4")
        .arg(ApiCommand::toString(command), clientId.toString(), session.userName, reason));
}

void WmClientChangeRunner::logFailure(ApiCommand::Value command, const WmUuid& clientId, ErrorCode errorCode,
    const QString& reason)
{
    // A reason raises the line to a warning and replaces the code's name; without one the line is
    // informational.
    WM_LOG(WmLog::TransactionChannel, reason.isEmpty() ? WmLog::Info : WmLog::Warning,
        QStringLiteral("Change %1 from client peer %2 failed: %3")
            .arg(ApiCommand::toString(command), clientId.toString(), reason.isEmpty() ? toString(errorCode) : reason));
}

} // namespace ec2
