// What ThreadSanitizer needs to know of Qt, which is not instrumented: Qt's mutexes are
// futexes the sanitizer never sees, so every access they order would look like a race,
// and a lock-order inversion between them would go unnoticed. The ThreadSanitizer build
// (scripts/test_tsan.sh) links this file into each test program; it defines Qt's
// out-of-line lock, wait-condition, thread-pool and event calls in the program itself,
// where they take precedence over Qt's own for every call made by the program and by the
// libraries it loads. Each tells the sanitizer what the call orders, then calls Qt's.
//
// - QMutex (recursive ones too) and QReadWriteLock are annotated as the mutexes they are
//   (__tsan_mutex_*): what one orders is ordered, and the sanitizer's lock-order graph
//   includes them, so an inversion is reported as a potential deadlock.
// - QWaitCondition: a wait gives its mutex up and takes it back; a wake comes before the
//   return of the wait it ends.
// - QThreadPool: posting a task comes before it runs; its end comes before the return of
//   waitForDone.
// - Slots run by QMetaObject::invokeMethod: their run comes before the return of a
//   blocking call and before their functor is deleted.
// - Connections made with QObject::connect come before every signal emitted after them.
// - Signals and events: every signal emitted (Qt's own included: the signal-spy hooks)
//   and every event posted, queued call and deferred deletion made by the program comes
//   before every event delivered after it (the event hook), and before the return of a
//   QThread::wait. One order for all events: it may hide a race between code that posts
//   and code that an event runs, and never reports one that is not there.
// Calls that Qt makes inside itself are bound there and never reach this file; none of
// them orders the program's data except through the hooks above.
//
// Only in the ThreadSanitizer build; single definitions, no state but the event order.
#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QMutex>
#include <QtCore/QReadWriteLock>
#include <QtCore/QThread>
#include <QtCore/QThreadPool>
#include <QtCore/QWaitCondition>

#include <sanitizer/tsan_interface.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

// Qt's signal-spy hooks (qobject_p.h).
struct QSignalSpyCallbackSet
{
    using BeginCallback = void (*)(QObject* caller, int signalOrMethodIndex, void** argv);
    using EndCallback = void (*)(QObject* caller, int signalOrMethodIndex);
    BeginCallback signal_begin_callback;
    BeginCallback slot_begin_callback;
    EndCallback signal_end_callback;
    EndCallback slot_end_callback;
};
void qt_register_signal_spy_callbacks(QSignalSpyCallbackSet* callbackSet);

namespace {

template<class Function>
Function qtFunction(const char* name)
{
    void* symbol = dlsym(RTLD_NEXT, name);
    if (!symbol)
    {
        std::fprintf(stderr, "tsan_qt_shim: Qt has no %s\n", name);
        std::abort();
    }
    return reinterpret_cast<Function>(symbol);
}

// Qt's own definition of the function this shim defines under the same name.
#define QT_FUNCTION(Type, name) static const auto qt = qtFunction<Type>(name)

// The one order of signals and events.
char g_events;

void releaseEvents()
{
    __tsan_release(&g_events);
}

void signalBegins(QObject*, int, void**)
{
    __tsan_acquire(&g_events); // its connections were made before it
    releaseEvents();
}

void signalEnds(QObject*, int)
{
    releaseEvents();
}

bool eventDelivered(void**)
{
    __tsan_acquire(&g_events);
    return false; // delivered as usual
}

QSignalSpyCallbackSet g_spyCallbacks{signalBegins, nullptr, signalEnds, nullptr};

__attribute__((constructor)) void installHooks()
{
    qt_register_signal_spy_callbacks(&g_spyCallbacks);
    QInternal::registerCallback(QInternal::EventNotifyCallback, eventDelivered);
}

unsigned mutexFlags(QMutex* mutex)
{
    return mutex->isRecursive() ? unsigned(__tsan_mutex_write_reentrant) : 0u;
}

void annotateUnlock(void* mutex, unsigned flags)
{
    __tsan_mutex_pre_unlock(mutex, flags);
    __tsan_mutex_post_unlock(mutex, flags);
}

void annotateLock(void* mutex, unsigned flags)
{
    __tsan_mutex_pre_lock(mutex, flags);
    __tsan_mutex_post_lock(mutex, flags, 0);
}

// The read-write locks this thread holds, and how: an unlock gives up what the last lock
// of that lock took.
thread_local std::vector<std::pair<const void*, bool>> t_heldForRead;

void noteHeld(const void* lock, bool forRead)
{
    t_heldForRead.emplace_back(lock, forRead);
}

bool releaseHeld(const void* lock)
{
    for (auto it = t_heldForRead.rbegin(); it != t_heldForRead.rend(); ++it)
    {
        if (it->first == lock)
        {
            const bool forRead = it->second;
            t_heldForRead.erase(std::next(it).base());
            return forRead;
        }
    }
    return false;
}

constexpr unsigned kReadFlags = __tsan_mutex_read_lock | __tsan_mutex_read_reentrant;

bool lockForReadWith(QReadWriteLock* lock, const std::function<bool()>& take, bool tryLock)
{
    const unsigned flags = kReadFlags | (tryLock ? unsigned(__tsan_mutex_try_lock) : 0u);
    __tsan_mutex_pre_lock(lock, flags);
    const bool taken = take();
    __tsan_mutex_post_lock(lock, flags | (taken ? 0u : unsigned(__tsan_mutex_try_lock_failed)), 0);
    if (taken)
        noteHeld(lock, true);
    return taken;
}

bool lockForWriteWith(QReadWriteLock* lock, const std::function<bool()>& take, bool tryLock)
{
    const unsigned flags = tryLock ? unsigned(__tsan_mutex_try_lock) : 0u;
    __tsan_mutex_pre_lock(lock, flags);
    const bool taken = take();
    __tsan_mutex_post_lock(lock, flags | (taken ? 0u : unsigned(__tsan_mutex_try_lock_failed)), 0);
    if (taken)
        noteHeld(lock, false);
    return taken;
}

// The order of the tasks posted to thread pools and their runs. The run acquires it before
// it reads anything of the task, whose copy the posting thread made.
char g_tasks;

// A task that runs after its posting, and whose end comes before the pool's waitForDone.
std::function<void()> orderedTask(QThreadPool* pool, std::function<void()>* task)
{
    std::function<void()> ordered = [pool, inner = std::move(*task)]()
        {
            __tsan_acquire(&g_tasks);
            inner();
            __tsan_release(pool);
        };
    __tsan_release(&g_tasks);
    return ordered;
}

// A slot invoked through QMetaObject::invokeMethod whose run comes before what follows
// its release: the return of a blocking call, and the deletion of the functor, which the
// caller may do once the slot's thread let it go.
class OrderedSlot: public QtPrivate::QSlotObjectBase
{
public:
    explicit OrderedSlot(QtPrivate::QSlotObjectBase* inner): QSlotObjectBase(&impl), m_inner(inner) {}

private:
    static void impl(int which, QSlotObjectBase* self, QObject* receiver, void** args, bool* ret)
    {
        auto* ordered = static_cast<OrderedSlot*>(self);
        switch (which)
        {
            case Call:
                ordered->m_inner->call(receiver, args);
                releaseEvents();
                break;
            case Destroy:
                __tsan_acquire(&g_events);
                ordered->m_inner->destroyIfLastRef();
                delete ordered;
                break;
            default:
                *ret = false;
                break;
        }
    }

    QtPrivate::QSlotObjectBase* m_inner;
};

} // namespace

extern "C" {

// --- QMutex, QRecursiveMutex ---------------------------------------------------------------

void _ZN6QMutex4lockEv(QMutex* self)
{
    QT_FUNCTION(void (*)(QMutex*), "_ZN6QMutex4lockEv");
    const unsigned flags = mutexFlags(self);
    __tsan_mutex_pre_lock(self, flags);
    qt(self);
    __tsan_mutex_post_lock(self, flags, 0);
}

bool _ZN6QMutex7tryLockEi(QMutex* self, int timeout)
{
    QT_FUNCTION(bool (*)(QMutex*, int), "_ZN6QMutex7tryLockEi");
    const unsigned flags = mutexFlags(self) | __tsan_mutex_try_lock;
    __tsan_mutex_pre_lock(self, flags);
    const bool taken = qt(self, timeout);
    __tsan_mutex_post_lock(self, flags | (taken ? 0u : unsigned(__tsan_mutex_try_lock_failed)), 0);
    return taken;
}

void _ZN6QMutex6unlockEv(QMutex* self)
{
    QT_FUNCTION(void (*)(QMutex*), "_ZN6QMutex6unlockEv");
    __tsan_mutex_pre_unlock(self, 0);
    qt(self);
    __tsan_mutex_post_unlock(self, 0);
}

void _ZN6QMutexD1Ev(QMutex* self)
{
    QT_FUNCTION(void (*)(QMutex*), "_ZN6QMutexD1Ev");
    __tsan_mutex_destroy(self, 0);
    qt(self);
}

void _ZN6QMutexD2Ev(QMutex* self)
{
    QT_FUNCTION(void (*)(QMutex*), "_ZN6QMutexD2Ev");
    __tsan_mutex_destroy(self, 0);
    qt(self);
}

void _ZN15QRecursiveMutexD1Ev(QRecursiveMutex* self)
{
    QT_FUNCTION(void (*)(QRecursiveMutex*), "_ZN15QRecursiveMutexD1Ev");
    __tsan_mutex_destroy(self, 0);
    qt(self);
}

void _ZN15QRecursiveMutexD2Ev(QRecursiveMutex* self)
{
    QT_FUNCTION(void (*)(QRecursiveMutex*), "_ZN15QRecursiveMutexD2Ev");
    __tsan_mutex_destroy(self, 0);
    qt(self);
}

// --- QReadWriteLock ------------------------------------------------------------------------

void _ZN14QReadWriteLock11lockForReadEv(QReadWriteLock* self)
{
    QT_FUNCTION(void (*)(QReadWriteLock*), "_ZN14QReadWriteLock11lockForReadEv");
    lockForReadWith(self, [self]() { qt(self); return true; }, false);
}

bool _ZN14QReadWriteLock14tryLockForReadEv(QReadWriteLock* self)
{
    QT_FUNCTION(bool (*)(QReadWriteLock*), "_ZN14QReadWriteLock14tryLockForReadEv");
    return lockForReadWith(self, [self]() { return qt(self); }, true);
}

bool _ZN14QReadWriteLock14tryLockForReadEi(QReadWriteLock* self, int timeout)
{
    QT_FUNCTION(bool (*)(QReadWriteLock*, int), "_ZN14QReadWriteLock14tryLockForReadEi");
    return lockForReadWith(self, [self, timeout]() { return qt(self, timeout); }, true);
}

void _ZN14QReadWriteLock12lockForWriteEv(QReadWriteLock* self)
{
    QT_FUNCTION(void (*)(QReadWriteLock*), "_ZN14QReadWriteLock12lockForWriteEv");
    lockForWriteWith(self, [self]() { qt(self); return true; }, false);
}

bool _ZN14QReadWriteLock15tryLockForWriteEv(QReadWriteLock* self)
{
    QT_FUNCTION(bool (*)(QReadWriteLock*), "_ZN14QReadWriteLock15tryLockForWriteEv");
    return lockForWriteWith(self, [self]() { return qt(self); }, true);
}

bool _ZN14QReadWriteLock15tryLockForWriteEi(QReadWriteLock* self, int timeout)
{
    QT_FUNCTION(bool (*)(QReadWriteLock*, int), "_ZN14QReadWriteLock15tryLockForWriteEi");
    return lockForWriteWith(self, [self, timeout]() { return qt(self, timeout); }, true);
}

void _ZN14QReadWriteLock6unlockEv(QReadWriteLock* self)
{
    QT_FUNCTION(void (*)(QReadWriteLock*), "_ZN14QReadWriteLock6unlockEv");
    const unsigned flags = releaseHeld(self) ? unsigned(__tsan_mutex_read_lock) : 0u;
    __tsan_mutex_pre_unlock(self, flags);
    qt(self);
    __tsan_mutex_post_unlock(self, flags);
}

void _ZN14QReadWriteLockD1Ev(QReadWriteLock* self)
{
    QT_FUNCTION(void (*)(QReadWriteLock*), "_ZN14QReadWriteLockD1Ev");
    __tsan_mutex_destroy(self, 0);
    qt(self);
}

void _ZN14QReadWriteLockD2Ev(QReadWriteLock* self)
{
    QT_FUNCTION(void (*)(QReadWriteLock*), "_ZN14QReadWriteLockD2Ev");
    __tsan_mutex_destroy(self, 0);
    qt(self);
}

// --- QWaitCondition ------------------------------------------------------------------------

bool _ZN14QWaitCondition4waitEP6QMutexm(QWaitCondition* self, QMutex* mutex, unsigned long time)
{
    QT_FUNCTION(bool (*)(QWaitCondition*, QMutex*, unsigned long), "_ZN14QWaitCondition4waitEP6QMutexm");
    annotateUnlock(mutex, 0);
    const bool woken = qt(self, mutex, time);
    __tsan_acquire(self);
    annotateLock(mutex, mutexFlags(mutex));
    return woken;
}

bool _ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer(QWaitCondition* self, QMutex* mutex, QDeadlineTimer deadline)
{
    QT_FUNCTION(bool (*)(QWaitCondition*, QMutex*, QDeadlineTimer), "_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
    annotateUnlock(mutex, 0);
    const bool woken = qt(self, mutex, deadline);
    __tsan_acquire(self);
    annotateLock(mutex, mutexFlags(mutex));
    return woken;
}

bool _ZN14QWaitCondition4waitEP14QReadWriteLockm(QWaitCondition* self, QReadWriteLock* lock, unsigned long time)
{
    QT_FUNCTION(bool (*)(QWaitCondition*, QReadWriteLock*, unsigned long), "_ZN14QWaitCondition4waitEP14QReadWriteLockm");
    const bool forRead = releaseHeld(lock);
    annotateUnlock(lock, forRead ? unsigned(__tsan_mutex_read_lock) : 0u);
    const bool woken = qt(self, lock, time);
    __tsan_acquire(self);
    annotateLock(lock, forRead ? kReadFlags : 0u);
    noteHeld(lock, forRead);
    return woken;
}

bool _ZN14QWaitCondition4waitEP14QReadWriteLock14QDeadlineTimer(QWaitCondition* self, QReadWriteLock* lock,
    QDeadlineTimer deadline)
{
    QT_FUNCTION(bool (*)(QWaitCondition*, QReadWriteLock*, QDeadlineTimer),
        "_ZN14QWaitCondition4waitEP14QReadWriteLock14QDeadlineTimer");
    const bool forRead = releaseHeld(lock);
    annotateUnlock(lock, forRead ? unsigned(__tsan_mutex_read_lock) : 0u);
    const bool woken = qt(self, lock, deadline);
    __tsan_acquire(self);
    annotateLock(lock, forRead ? kReadFlags : 0u);
    noteHeld(lock, forRead);
    return woken;
}

void _ZN14QWaitCondition7wakeOneEv(QWaitCondition* self)
{
    QT_FUNCTION(void (*)(QWaitCondition*), "_ZN14QWaitCondition7wakeOneEv");
    __tsan_release(self);
    qt(self);
}

void _ZN14QWaitCondition7wakeAllEv(QWaitCondition* self)
{
    QT_FUNCTION(void (*)(QWaitCondition*), "_ZN14QWaitCondition7wakeAllEv");
    __tsan_release(self);
    qt(self);
}

// --- QThreadPool ---------------------------------------------------------------------------

// A std::function argument passes by reference to the caller's copy (Itanium C++ ABI).
void _ZN11QThreadPool5startESt8functionIFvvEEi(QThreadPool* self, std::function<void()>* task, int priority)
{
    QT_FUNCTION(void (*)(QThreadPool*, std::function<void()>*, int), "_ZN11QThreadPool5startESt8functionIFvvEEi");
    std::function<void()> ordered = orderedTask(self, task);
    qt(self, &ordered, priority);
}

bool _ZN11QThreadPool8tryStartESt8functionIFvvEE(QThreadPool* self, std::function<void()>* task)
{
    QT_FUNCTION(bool (*)(QThreadPool*, std::function<void()>*), "_ZN11QThreadPool8tryStartESt8functionIFvvEE");
    std::function<void()> ordered = orderedTask(self, task);
    return qt(self, &ordered);
}

bool _ZN11QThreadPool11waitForDoneEi(QThreadPool* self, int timeout)
{
    QT_FUNCTION(bool (*)(QThreadPool*, int), "_ZN11QThreadPool11waitForDoneEi");
    const bool done = qt(self, timeout);
    if (done)
        __tsan_acquire(self);
    return done;
}

// --- events, queued calls, threads ---------------------------------------------------------

void _ZN16QCoreApplication9postEventEP7QObjectP6QEventi(QObject* receiver, QEvent* event, int priority)
{
    QT_FUNCTION(void (*)(QObject*, QEvent*, int), "_ZN16QCoreApplication9postEventEP7QObjectP6QEventi");
    releaseEvents();
    qt(receiver, event, priority);
}

bool _ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv(
    QObject* object, QtPrivate::QSlotObjectBase* slot, Qt::ConnectionType type, void* ret)
{
    QT_FUNCTION(bool (*)(QObject*, QtPrivate::QSlotObjectBase*, Qt::ConnectionType, void*),
        "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
    QtPrivate::QSlotObjectBase* ordered = slot ? new OrderedSlot(slot) : slot;
    releaseEvents();
    const bool invoked = qt(object, ordered, type, ret);
    __tsan_acquire(&g_events); // a blocking call returns after the slot ran
    return invoked;
}

// A connection is made before the signals that reach it, on any thread.
QMetaObject::Connection _ZN7QObject11connectImplEPKS_PPvS1_S3_PN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPKiPK11QMetaObject(
    const QObject* sender, void** signal, const QObject* receiver, void** slotPtr, QtPrivate::QSlotObjectBase* slot,
    Qt::ConnectionType type, const int* types, const QMetaObject* senderMetaObject)
{
    QT_FUNCTION(QMetaObject::Connection (*)(const QObject*, void**, const QObject*, void**, QtPrivate::QSlotObjectBase*,
        Qt::ConnectionType, const int*, const QMetaObject*),
        "_ZN7QObject11connectImplEPKS_PPvS1_S3_PN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPKiPK11QMetaObject");
    releaseEvents();
    return qt(sender, signal, receiver, slotPtr, slot, type, types, senderMetaObject);
}

void _ZN7QObject11deleteLaterEv(QObject* self)
{
    QT_FUNCTION(void (*)(QObject*), "_ZN7QObject11deleteLaterEv");
    releaseEvents();
    qt(self);
}

void _ZN6QTimer14singleShotImplEiN2Qt9TimerTypeEPK7QObjectPN9QtPrivate15QSlotObjectBaseE(int msec,
    Qt::TimerType timerType, const QObject* receiver, QtPrivate::QSlotObjectBase* slot)
{
    QT_FUNCTION(void (*)(int, Qt::TimerType, const QObject*, QtPrivate::QSlotObjectBase*),
        "_ZN6QTimer14singleShotImplEiN2Qt9TimerTypeEPK7QObjectPN9QtPrivate15QSlotObjectBaseE");
    releaseEvents();
    qt(msec, timerType, receiver, slot);
}

// A thread's finished() signal comes before the return of a wait for it.
bool _ZN7QThread4waitE14QDeadlineTimer(QThread* self, QDeadlineTimer deadline)
{
    QT_FUNCTION(bool (*)(QThread*, QDeadlineTimer), "_ZN7QThread4waitE14QDeadlineTimer");
    const bool finished = qt(self, deadline);
    if (finished)
        __tsan_acquire(&g_events);
    return finished;
}

bool _ZN7QThread4waitEm(QThread* self, unsigned long time)
{
    QT_FUNCTION(bool (*)(QThread*, unsigned long), "_ZN7QThread4waitEm");
    const bool finished = qt(self, time);
    if (finished)
        __tsan_acquire(&g_events);
    return finished;
}

} // extern "C"
