/*
 * Converts bytes to and from hex, polls conditions and creates the application object; the helpers
 * are independent of each other.
 */
#include "support/test_support.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>

#include <algorithm>

namespace test {

QByteArray fromHex(const char* hex)
{
    QByteArray compact(hex);
    compact.replace(' ', "");
    return QByteArray::fromHex(compact);
}

std::string toHex(const QByteArray& bytes)
{
    return bytes.toHex(' ').toUpper().toStdString();
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // Quick looks first, then ever fewer: many conditions are HTTP requests to a server.
    unsigned long pauseMs = 5;
    while (!condition())
    {
        if (timer.elapsed() > timeoutMs)
            return false;
        QThread::msleep(pauseMs);
        // The pauses run 5, 10, 20, 40, 80, then 100 ms.
        pauseMs = std::min(pauseMs * 2, 100UL);
    }
    return true;
}

void ensureCoreApplication()
{
    // Static because QCoreApplication keeps references to argc and argv, which must stay valid as
    // long as it lives.
    static int argc = 1;
    static char name[] = "trellis_tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        new QCoreApplication(argc, argv);
}

} // namespace test
