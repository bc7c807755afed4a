// Small helpers shared by the tests: hex byte strings, temporary directories, and whether
// the build runs under AddressSanitizer.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QTemporaryDir>

#include <functional>
#include <string>

namespace test {

// "5B 24 55" or "5b2455" to bytes; blanks are ignored.
QByteArray fromHex(const char* hex);
// Bytes to upper-case hex pairs separated by blanks.
std::string toHex(const QByteArray& bytes);

// Polls the condition, every 5 ms at first and at most every 100 ms later, until it
// holds; false after the time-out.
bool waitFor(const std::function<bool()>& condition, int timeoutMs = 30000);

// Threads' event loops (the message bus's among them) need the application object; made
// once, it lives until the program ends.
void ensureCoreApplication();

// AddressSanitizer keeps freed memory in quarantine and pads every allocation, so
// memory figures of a process (RSS, high-water mark) say nothing about the code there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

} // namespace test
