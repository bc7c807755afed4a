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
// - Queued calls, each ordered on its own, as Qt orders it (the post of its event comes
//   before that event's delivery), and nothing more: a signal's emission comes before the
//   delivery of the queued calls it made (one order per sender and signal); an event the
//   program posts before its own delivery; deleteLater() before the deferred deletion of
//   that object; a functor given to QMetaObject::invokeMethod or QTimer::singleShot before
//   its run, and its run before the return of a blocking call and before its deletion.
//   Two threads that emit signals or handle events are not ordered by that alone.
//   Qt makes the event (and the copies of a signal's arguments) inside the call that posts
//   it, where no hook reaches, so the order is released when that call returns; a delivery
//   that overtakes that moment waits for it, a little (a posting section, below).
// - Connections made with QObject::connect come before the signals of that sender emitted
//   after them.
// - A thread's finished() signal comes before the return of a QThread::wait for it.
// Calls that Qt makes inside itself are bound there and never reach this file; none of
// them orders the program's data except through the hooks above.
//
// Only in the ThreadSanitizer build (it needs Qt's private headers for the queued call's
// event and the signal-spy hooks); single definitions, no state but Qt's functions looked
// up and the index of QThread::finished.
#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QMetaMethod>
#include <QtCore/QMutex>
#include <QtCore/QReadWriteLock>
#include <QtCore/QThread>
#include <QtCore/QThreadPool>
#include <QtCore/QWaitCondition>
#include <QtCore/private/qmetaobject_p.h>
#include <QtCore/private/qobject_p.h>

#include <sanitizer/tsan_interface.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

// The sanitizer's own annotations: reads it does not count.
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);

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

// Qt's own definition of the function this shim defines under the same name. Looked up
// at the first call and kept through relaxed atomics: a guarded static would be an order
// the sanitizer counts between the first caller and every later one.
template<class Function>
Function cachedQtFunction(std::atomic<Function>* cache, const char* name)
{
    Function function = cache->load(std::memory_order_relaxed);
    if (!function)
    {
        function = qtFunction<Function>(name);
        cache->store(function, std::memory_order_relaxed);
    }
    return function;
}

#define QT_FUNCTION(Type, name) \
    using QtFunction = Type; \
    static std::atomic<QtFunction> qtCache{nullptr}; \
    const QtFunction qt = cachedQtFunction<QtFunction>(&qtCache, name)

// The sync objects of one QObject, at addresses inside it (a QObject is at least two
// pointers): the sanitizer keys them by address and forgets them when the object's memory
// is freed. The emissions of one signal, the connections made to the object's signals, and
// its deferred deletion.
constexpr int kSignalKeys = 8;

char* objectKey(const QObject* object, int offset)
{
    static_assert(sizeof(QObject) >= kSignalKeys + 2, "the keys lie inside the object");
    return const_cast<char*>(reinterpret_cast<const char*>(object)) + offset;
}

char* signalKey(const QObject* sender, int signalIndex)
{
    return objectKey(sender, (signalIndex & 0x7fffffff) % kSignalKeys);
}

char* connectionKey(const QObject* sender)
{
    return objectKey(sender, kSignalKeys);
}

char* deletionKey(const QObject* object)
{
    return objectKey(object, kSignalKeys + 1);
}

// Posting sections: a thread inside a call that posts under a key (an emission, a
// deleteLater, an invokeMethod, ...) counts in the key's slot until the call returned and
// released the key. Relaxed counts: they order nothing themselves. Keys that share a slot
// only wait for each other.
constexpr int kSectionSlots = 1024;
std::atomic<int> g_posting[kSectionSlots];
thread_local std::vector<const void*> t_openSections;

std::atomic<int>& sectionSlot(const void* key)
{
    return g_posting[(reinterpret_cast<std::uintptr_t>(key) >> 3) % kSectionSlots];
}

void enterSection(const void* key)
{
    sectionSlot(key).fetch_add(1, std::memory_order_relaxed);
    t_openSections.push_back(key);
}

void leaveSection(void* key)
{
    __tsan_release(key);
    t_openSections.pop_back();
    sectionSlot(key).fetch_sub(1, std::memory_order_relaxed);
}

class PostingSection
{
public:
    explicit PostingSection(void* key): m_key(key) { enterSection(key); }
    ~PostingSection() { leaveSection(m_key); }

    PostingSection(const PostingSection&) = delete;
    PostingSection& operator=(const PostingSection&) = delete;

private:
    void* m_key;
};

// What a delivery does before it touches what was posted under `key`: it waits until no
// other thread posts under that key (the post it delivers has returned), then acquires.
// The wait is bounded: a posting thread that itself waits for this one (a blocking call
// from a slot of the same emission) gives up its order rather than deadlock.
void acquirePosted(void* key)
{
    const bool ownSection = std::find(t_openSections.begin(), t_openSections.end(), key) != t_openSections.end();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (!ownSection && sectionSlot(key).load(std::memory_order_relaxed) != 0
        && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::yield();
    }
    __tsan_acquire(key);
}

void signalBegins(QObject* sender, int signalIndex, void**)
{
    __tsan_acquire(connectionKey(sender)); // its connections were made before it
    enterSection(signalKey(sender, signalIndex));
}

void signalEnds(QObject* sender, int signalIndex)
{
    leaveSection(signalKey(sender, signalIndex)); // after the queued calls it posted
}

// The key of a queued call's event, read without counting the read: the event is the
// posting thread's until the key is acquired.
void* postedKey(QObject* receiver, QEvent* event)
{
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    void* key = nullptr;
    if (event->type() == QEvent::MetaCall)
    {
        const auto* call = static_cast<QAbstractMetaCallEvent*>(event);
        if (call->sender())
            key = signalKey(call->sender(), call->signalId());
    }
    else if (event->type() == QEvent::DeferredDelete)
    {
        key = deletionKey(receiver);
    }
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
    return key;
}

// Runs before every event is delivered: the delivery comes after the post of that event.
bool eventDelivered(void** data)
{
    auto* receiver = static_cast<QObject*>(data[0]);
    auto* event = static_cast<QEvent*>(data[1]);
    acquirePosted(event); // posted by the program (postEvent below)
    if (void* key = postedKey(receiver, event))
        acquirePosted(key);
    return false; // delivered as usual
}

QSignalSpyCallbackSet g_spyCallbacks{signalBegins, nullptr, signalEnds, nullptr};

// The signal index of QThread::finished, known before any thread runs.
int g_threadFinishedIndex = -1;

__attribute__((constructor)) void installHooks()
{
    qt_register_signal_spy_callbacks(&g_spyCallbacks);
    QInternal::registerCallback(QInternal::EventNotifyCallback, eventDelivered);
    g_threadFinishedIndex = QMetaObjectPrivate::signalIndex(QMetaMethod::fromSignal(&QThread::finished));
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

// A functor run through a posted event (QMetaObject::invokeMethod, QTimer::singleShot):
// its post comes before its run and its deletion, the object itself being the key (the
// caller posts it in a posting section); its run comes before the return of a blocking
// call, through the key the caller waits on.
class OrderedSlot: public QtPrivate::QSlotObjectBase
{
public:
    OrderedSlot(QtPrivate::QSlotObjectBase* inner, char* ranKey):
        QSlotObjectBase(&impl), m_inner(inner), m_ranKey(ranKey)
    {
    }

private:
    static void impl(int which, QSlotObjectBase* self, QObject* receiver, void** args, bool* ret)
    {
        auto* ordered = static_cast<OrderedSlot*>(self);
        switch (which)
        {
            case Call:
                acquirePosted(ordered);
                ordered->m_inner->call(receiver, args);
                if (ordered->m_ranKey)
                    __tsan_release(ordered->m_ranKey);
                break;
            case Destroy:
                acquirePosted(ordered);
                ordered->m_inner->destroyIfLastRef();
                delete ordered;
                break;
            default:
                *ret = false;
                break;
        }
    }

    QtPrivate::QSlotObjectBase* m_inner;
    char* m_ranKey;
};

// A thread's finished() signal, its last, comes before the return of a wait for it.
bool threadFinished(QThread* thread, bool finished)
{
    if (finished)
        __tsan_acquire(signalKey(thread, g_threadFinishedIndex));
    return finished;
}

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
    lockForReadWith(self, [self, qt]() { qt(self); return true; }, false);
}

bool _ZN14QReadWriteLock14tryLockForReadEv(QReadWriteLock* self)
{
    QT_FUNCTION(bool (*)(QReadWriteLock*), "_ZN14QReadWriteLock14tryLockForReadEv");
    return lockForReadWith(self, [self, qt]() { return qt(self); }, true);
}

bool _ZN14QReadWriteLock14tryLockForReadEi(QReadWriteLock* self, int timeout)
{
    QT_FUNCTION(bool (*)(QReadWriteLock*, int), "_ZN14QReadWriteLock14tryLockForReadEi");
    return lockForReadWith(self, [self, timeout, qt]() { return qt(self, timeout); }, true);
}

void _ZN14QReadWriteLock12lockForWriteEv(QReadWriteLock* self)
{
    QT_FUNCTION(void (*)(QReadWriteLock*), "_ZN14QReadWriteLock12lockForWriteEv");
    lockForWriteWith(self, [self, qt]() { qt(self); return true; }, false);
}

bool _ZN14QReadWriteLock15tryLockForWriteEv(QReadWriteLock* self)
{
    QT_FUNCTION(bool (*)(QReadWriteLock*), "_ZN14QReadWriteLock15tryLockForWriteEv");
    return lockForWriteWith(self, [self, qt]() { return qt(self); }, true);
}

bool _ZN14QReadWriteLock15tryLockForWriteEi(QReadWriteLock* self, int timeout)
{
    QT_FUNCTION(bool (*)(QReadWriteLock*, int), "_ZN14QReadWriteLock15tryLockForWriteEi");
    return lockForWriteWith(self, [self, timeout, qt]() { return qt(self, timeout); }, true);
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
    PostingSection section(event);
    qt(receiver, event, priority);
}

bool _ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv(
    QObject* object, QtPrivate::QSlotObjectBase* slot, Qt::ConnectionType type, void* ret)
{
    QT_FUNCTION(bool (*)(QObject*, QtPrivate::QSlotObjectBase*, Qt::ConnectionType, void*),
        "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
    char ran = 0; // a blocking call returns after the slot ran
    const bool blocking = type == Qt::BlockingQueuedConnection;
    auto* ordered = slot ? new OrderedSlot(slot, blocking ? &ran : nullptr) : nullptr;
    if (!ordered)
        return qt(object, slot, type, ret);
    // A blocking call waits for the slot: its post may not be waited for in turn.
    if (blocking)
    {
        __tsan_release(ordered);
        const bool invoked = qt(object, ordered, type, ret);
        if (invoked)
            __tsan_acquire(&ran);
        return invoked;
    }
    PostingSection section(ordered);
    return qt(object, ordered, type, ret);
}

// A connection is made before the signals of its sender that reach it, on any thread.
QMetaObject::Connection _ZN7QObject11connectImplEPKS_PPvS1_S3_PN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPKiPK11QMetaObject(
    const QObject* sender, void** signal, const QObject* receiver, void** slotPtr, QtPrivate::QSlotObjectBase* slot,
    Qt::ConnectionType type, const int* types, const QMetaObject* senderMetaObject)
{
    QT_FUNCTION(QMetaObject::Connection (*)(const QObject*, void**, const QObject*, void**, QtPrivate::QSlotObjectBase*,
        Qt::ConnectionType, const int*, const QMetaObject*),
        "_ZN7QObject11connectImplEPKS_PPvS1_S3_PN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPKiPK11QMetaObject");
    if (sender)
        __tsan_release(connectionKey(sender));
    return qt(sender, signal, receiver, slotPtr, slot, type, types, senderMetaObject);
}

void _ZN7QObject11deleteLaterEv(QObject* self)
{
    QT_FUNCTION(void (*)(QObject*), "_ZN7QObject11deleteLaterEv");
    PostingSection section(deletionKey(self));
    qt(self);
}

void _ZN6QTimer14singleShotImplEiN2Qt9TimerTypeEPK7QObjectPN9QtPrivate15QSlotObjectBaseE(int msec,
    Qt::TimerType timerType, const QObject* receiver, QtPrivate::QSlotObjectBase* slot)
{
    QT_FUNCTION(void (*)(int, Qt::TimerType, const QObject*, QtPrivate::QSlotObjectBase*),
        "_ZN6QTimer14singleShotImplEiN2Qt9TimerTypeEPK7QObjectPN9QtPrivate15QSlotObjectBaseE");
    if (!slot)
        return qt(msec, timerType, receiver, slot);
    auto* ordered = new OrderedSlot(slot, nullptr);
    PostingSection section(ordered);
    qt(msec, timerType, receiver, ordered);
}

bool _ZN7QThread4waitE14QDeadlineTimer(QThread* self, QDeadlineTimer deadline)
{
    QT_FUNCTION(bool (*)(QThread*, QDeadlineTimer), "_ZN7QThread4waitE14QDeadlineTimer");
    return threadFinished(self, qt(self, deadline));
}

bool _ZN7QThread4waitEm(QThread* self, unsigned long time)
{
    QT_FUNCTION(bool (*)(QThread*, unsigned long), "_ZN7QThread4waitEm");
    return threadFinished(self, qt(self, time));
}

} // extern "C"
