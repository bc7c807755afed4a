// TimerManager: the process-wide one-shot timers of the common library, for periodic
// work that has no event loop of its own (transport keep-alive, alive re-announcement,
// time synchronisation, reporting). One thread runs every callback, in due-time order.
//
// Contract:
// - addTimer returns the id (never 0) before the callback can run; the callback gets
//   that id and runs without the manager's internal lock, so it may add, modify or
//   delete timers, its own included.
// - joinAndDeleteTimer cancels the timer and, when its callback is running, waits until
//   it has returned; called from inside that callback it does not wait.
// - modifyTimerDelay of an unknown id (already fired, deleted, never given) does nothing
//   and never waits.
// - deleteTimer cancels without waiting.
// TimerGuard owns one timer id and joins it on destruction.
//
// Ownership: instance() is created on first use and lives until exit; the thread is
// joined at exit. Threading: every operation may be called from any thread.
#pragma once

#include <QtCore/QtGlobal>

#include <functional>
#include <memory>

class TimerManager
{
public:
    using TimerId = quint64;
    using Callback = std::function<void(TimerId)>;

    static TimerManager* instance();

    TimerManager();
    ~TimerManager();

    TimerManager(const TimerManager&) = delete;
    TimerManager& operator=(const TimerManager&) = delete;

    TimerId addTimer(Callback callback, int delayMs);
    // Moves a pending timer's due time to now + delayMs.
    void modifyTimerDelay(TimerId id, int delayMs);
    void deleteTimer(TimerId id);
    void joinAndDeleteTimer(TimerId id);

    // Timers waiting to fire (not counting one whose callback runs).
    int pendingCount() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

class TimerGuard
{
public:
    TimerGuard() = default;
    explicit TimerGuard(TimerManager::TimerId id): m_id(id) {}
    ~TimerGuard() { reset(); }
    TimerGuard(TimerGuard&& other) noexcept: m_id(other.release()) {}
    TimerGuard& operator=(TimerGuard&& other) noexcept
    {
        if (this != &other)
        {
            reset();
            m_id = other.release();
        }
        return *this;
    }

    TimerManager::TimerId get() const { return m_id; }
    TimerManager::TimerId release()
    {
        const TimerManager::TimerId id = m_id;
        m_id = 0;
        return id;
    }
    void reset(TimerManager::TimerId id = 0)
    {
        if (m_id)
            TimerManager::instance()->joinAndDeleteTimer(m_id);
        m_id = id;
    }

private:
    TimerManager::TimerId m_id = 0;
};
