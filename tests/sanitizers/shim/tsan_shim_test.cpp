// What the ThreadSanitizer shim tells the sanitizer (ThreadSanitizer build only): every
// hand-off by which Qt orders two threads lets the receiving thread read what the other
// wrote before it, without a report (a report ends the program: the test fails). The race
// the shim must leave to the sanitizer is tsan_race_demo's (tests/sanitizers/race_demo).
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QObject>
#include <QtCore/QThread>
#include <QtCore/QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace {

constexpr auto kPatience = std::chrono::seconds(60);

// A thread running an event loop, with an object that lives there.
class Worker
{
public:
    Worker()
    {
        m_context.moveToThread(&m_thread);
        m_thread.start();
    }

    ~Worker()
    {
        m_thread.quit();
        m_thread.wait();
    }

    QObject* context() { return &m_context; }
    QThread* thread() { return &m_thread; }

private:
    QThread m_thread;
    QObject m_context;
};

// Written by one thread, read by another; only the hand-off under test orders them.
struct Shared
{
    int value = 0;
};

// The hand-offs that run a functor on the worker's thread.
struct Handoff
{
    const char* name;
    std::function<void(QObject* sender, QObject* context, std::function<void()> run)> post;
};

TEST(TsanShim, aFunctorPostedToAnotherThreadSeesWhatWasWrittenBeforeItsPost)
{
    const Handoff handoffs[] = {
        {"queued signal", [](QObject* sender, QObject* context, std::function<void()> run)
            {
                QObject::connect(sender, &QObject::objectNameChanged, context, [run]() { run(); },
                    Qt::QueuedConnection);
                sender->setObjectName(QStringLiteral("emitted"));
            }},
        {"queued invokeMethod", [](QObject*, QObject* context, std::function<void()> run)
            {
                QMetaObject::invokeMethod(context, [run]() { run(); }, Qt::QueuedConnection);
            }},
        {"singleShot at once", [](QObject*, QObject* context, std::function<void()> run)
            {
                QTimer::singleShot(0, context, [run]() { run(); });
            }},
        {"singleShot later", [](QObject*, QObject* context, std::function<void()> run)
            {
                QTimer::singleShot(20, context, [run]() { run(); });
            }},
    };
    for (const Handoff& handoff: handoffs)
    {
        SCOPED_TRACE(handoff.name);
        Worker worker;
        QObject sender;
        auto shared = std::make_shared<Shared>();
        std::promise<int> seen;
        shared->value = 42;
        handoff.post(&sender, worker.context(), [shared, &seen]() { seen.set_value(shared->value); });
        std::future<int> result = seen.get_future();
        ASSERT_EQ(std::future_status::ready, result.wait_for(kPatience));
        EXPECT_EQ(42, result.get());
    }
}

TEST(TsanShim, aBlockingCallReturnsAfterWhatItsSlotWrote)
{
    Worker worker;
    Shared shared;
    ASSERT_TRUE(QMetaObject::invokeMethod(worker.context(), [&shared]() { shared.value = 7; },
        Qt::BlockingQueuedConnection));
    EXPECT_EQ(7, shared.value);
}

// An object that tells what it reads of `shared`: at a User event, or at its deletion.
class Reader: public QObject
{
public:
    enum class When { userEvent, deletion };

    Reader(const Shared* shared, When when): m_shared(shared), m_when(when) {}
    ~Reader() override
    {
        if (m_when == When::deletion)
            m_seen.set_value(m_shared->value);
    }

    std::future<int> seen() { return m_seen.get_future(); }

    bool event(QEvent* event) override
    {
        if (m_when != When::userEvent || event->type() != QEvent::User)
            return QObject::event(event);
        m_seen.set_value(m_shared->value);
        return true;
    }

private:
    const Shared* m_shared;
    const When m_when;
    std::promise<int> m_seen;
};

TEST(TsanShim, aPostedEventSeesWhatWasWrittenBeforeItsPost)
{
    Worker worker;
    Shared shared;
    auto* reader = new Reader(&shared, Reader::When::userEvent);
    std::future<int> result = reader->seen();
    reader->moveToThread(worker.thread());
    shared.value = 3;
    QCoreApplication::postEvent(reader, new QEvent(QEvent::User));
    ASSERT_EQ(std::future_status::ready, result.wait_for(kPatience));
    EXPECT_EQ(3, result.get());
    reader->deleteLater(); // on its thread
}

TEST(TsanShim, aDeferredDeletionSeesWhatWasWrittenBeforeDeleteLater)
{
    Worker worker;
    Shared shared;
    auto* reader = new Reader(&shared, Reader::When::deletion); // deleted by its deferred deletion
    std::future<int> result = reader->seen();
    reader->moveToThread(worker.thread());
    shared.value = 11;
    reader->deleteLater();
    ASSERT_EQ(std::future_status::ready, result.wait_for(kPatience));
    EXPECT_EQ(11, result.get());
}

TEST(TsanShim, aFinishedThreadsWritesAreSeenAfterItsWait)
{
    Shared shared;
    std::unique_ptr<QThread> thread(QThread::create([&shared]() { shared.value = 5; }));
    thread->start();
    ASSERT_TRUE(thread->wait());
    EXPECT_EQ(5, shared.value);
}

TEST(TsanShim, aConnectionIsSeenByTheSignalsEmittedAfterItOnAnotherThread)
{
    QObject sender;
    auto shared = std::make_shared<Shared>();
    int seen = 0; // written by the slot on the emitting thread, read after its join
    // The emitting thread runs before the connection is made and waits for it through a
    // relaxed atomic, which orders nothing: only the connection orders the slot's read.
    std::atomic<bool> connected{false};
    std::thread emitter([&sender, &connected]()
        {
            while (!connected.load(std::memory_order_relaxed))
                std::this_thread::yield();
            sender.setObjectName(QStringLiteral("from another thread"));
        });
    shared->value = 9;
    QObject::connect(&sender, &QObject::objectNameChanged, [shared, &seen]() { seen = shared->value; });
    connected.store(true, std::memory_order_relaxed);
    emitter.join();
    EXPECT_EQ(9, seen);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv); // events are delivered only with one
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
