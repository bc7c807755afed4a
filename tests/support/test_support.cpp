#include "support/test_support.h"

#include <QtCore/QCoreApplication>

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

void ensureCoreApplication()
{
    static int argc = 1;
    static char name[] = "trellis_tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        new QCoreApplication(argc, argv);
}

} // namespace test
