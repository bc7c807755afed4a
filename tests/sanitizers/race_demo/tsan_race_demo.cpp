// A race the ThreadSanitizer shim must leave to the sanitizer: thread A writes an int and
// then uses Qt on its own object; later thread B uses Qt on its own object and reads the
// int. Nothing orders the two threads (B waits for A through a relaxed atomic, which the
// sanitizer does not count as an order), so the sanitizer must report the race. A shim
// that ordered every signal or event of the process through one object would hide it.
//
//     tsan_race_demo signals    each thread renames its own object (a signal each)
//     tsan_race_demo events     each thread posts an event to its own object and has it
//                               delivered
// The test passes when the report names g_unguarded (tests/CMakeLists.txt).
#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QObject>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

int g_unguarded = 0;

namespace {

std::atomic<bool> g_aDone{false};

void useQt(bool events, const char* name)
{
    QObject own;
    if (events)
    {
        QCoreApplication::postEvent(&own, new QEvent(QEvent::User));
        QCoreApplication::sendPostedEvents(&own);
    }
    else
    {
        own.setObjectName(QString::fromLatin1(name));
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 || (std::strcmp(argv[1], "signals") != 0 && std::strcmp(argv[1], "events") != 0))
    {
        std::fprintf(stderr, "usage: %s signals|events\n", argv[0]);
        return 2;
    }
    QCoreApplication application(argc, argv);
    const bool events = std::strcmp(argv[1], "events") == 0;
    std::thread a([events]()
        {
            g_unguarded = 1;
            useQt(events, "a");
            g_aDone.store(true, std::memory_order_relaxed);
        });
    std::thread b([events]()
        {
            while (!g_aDone.load(std::memory_order_relaxed))
                std::this_thread::yield();
            useQt(events, "b");
            std::printf("read %d\n", g_unguarded);
        });
    a.join();
    b.join();
    return 0;
}
