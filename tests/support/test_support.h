// Small helpers shared by the tests: hex byte strings and temporary directories.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QTemporaryDir>

#include <string>

namespace test {

// "5B 24 55" or "5b2455" to bytes; blanks are ignored.
QByteArray fromHex(const char* hex);
// Bytes to upper-case hex pairs separated by blanks.
std::string toHex(const QByteArray& bytes);

} // namespace test
