#include "crash_handler.h"

#include "common/log/linux_exception.h"
#include "common/identity/wm_app_info.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace streamhub {
namespace {

const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxFrames = 64;

// Everything the handler reads is prepared here at installation: it may not allocate.
char g_directory[4096];
char g_binary[128];
char g_version[128];
volatile sig_atomic_t g_handling = 0;
alignas(16) char g_alternateStack[64 * 1024];

// Appends text to a fixed buffer; false when it does not fit.
struct Text
{
    char* data;
    size_t capacity;
    size_t size = 0;

    bool add(const char* text)
    {
        const size_t length = std::strlen(text);
        if (size + length >= capacity)
            return false;
        std::memcpy(data + size, text, length);
        size += length;
        data[size] = '\0';
        return true;
    }

    bool add(unsigned long long number)
    {
        char digits[24];
        int count = 0;
        do
        {
            digits[count++] = char('0' + number % 10);
            number /= 10;
        } while (number > 0);
        char text[24];
        for (int i = 0; i < count; ++i)
            text[i] = digits[count - 1 - i];
        text[count] = '\0';
        return add(text);
    }
};

const char* signalName(int signal)
{
    switch (signal)
    {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        case SIGABRT: return "SIGABRT";
        default: return "signal";
    }
}

void writeAll(int fd, const char* data, size_t size)
{
    while (size > 0)
    {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        data += written;
        size -= size_t(written);
    }
}

void writeCrashFile(int signal)
{
    struct timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    char pathBuffer[sizeof(g_directory) + sizeof(g_binary) + 64];
    Text path{pathBuffer, sizeof(pathBuffer)};
    if (!path.add(g_directory) || !path.add(g_binary) || !path.add("_") || !path.add((unsigned long long) now.tv_sec)
        || !path.add("_") || !path.add((unsigned long long) ::getpid()) || !path.add(".crash"))
    {
        return;
    }
    const int fd = ::open(pathBuffer, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    char headBuffer[512];
    Text head{headBuffer, sizeof(headBuffer)};
    head.add("signal: ");
    head.add((unsigned long long) signal);
    head.add(" (");
    head.add(signalName(signal));
    head.add(")\nbinary: ");
    head.add(g_binary);
    head.add("\nversion: ");
    head.add(g_version);
    head.add("\ntime: ");
    head.add((unsigned long long) now.tv_sec);
    head.add("\npid: ");
    head.add((unsigned long long) ::getpid());
    head.add("\nbacktrace:\n");
    writeAll(fd, headBuffer, head.size);
    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    ::backtrace_symbols_fd(frames, count, fd);
    ::close(fd);
}

void onFatalSignal(int signal, siginfo_t*, void*)
{
    // A second fault while writing goes straight to the default action.
    if (!g_handling)
    {
        g_handling = 1;
        writeCrashFile(signal);
    }
    // The default action ends the process as it would have ended without the handler
    // (a core dump where the system keeps them).
    ::signal(signal, SIG_DFL);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal);
    ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    ::raise(signal);
}

bool copyInto(char* target, size_t capacity, const QByteArray& text)
{
    if (size_t(text.size()) >= capacity)
        return false;
    std::memcpy(target, text.constData(), size_t(text.size()));
    target[text.size()] = '\0';
    return true;
}

} // namespace

bool installCrashHandler(const QString& crashDirectory, const QString& binaryName, QString* error)
{
    const QString directory = QDir(crashDirectory).absolutePath();
    const QByteArray nativeDirectory = QFile::encodeName(directory);
    if (::mkdir(nativeDirectory.constData(), 0700) != 0 && errno != EEXIST)
    {
        *error = QStringLiteral("cannot make the crash directory %1").arg(directory);
        return false;
    }
    struct stat info{};
    if (::lstat(nativeDirectory.constData(), &info) != 0 || !S_ISDIR(info.st_mode))
    {
        *error = QStringLiteral("the crash directory %1 is not a directory").arg(directory);
        return false;
    }
    if (!copyInto(g_directory, sizeof(g_directory), nativeDirectory + '/')
        || !copyInto(g_binary, sizeof(g_binary), QFile::encodeName(binaryName))
        || !copyInto(g_version, sizeof(g_version), WmAppInfo::applicationVersion().toUtf8()))
    {
        *error = QStringLiteral("the crash directory %1 has too long a path").arg(directory);
        return false;
    }
    linux_exception::setCrashDirectory(directory, binaryName);

    // The first backtrace loads what it needs (it may allocate); later ones do not.
    void* frames[kMaxFrames];
    ::backtrace(frames, kMaxFrames);

    stack_t stack{};
    stack.ss_sp = g_alternateStack;
    stack.ss_size = sizeof(g_alternateStack);
    ::sigaltstack(&stack, nullptr);

    struct sigaction action{};
    action.sa_sigaction = &onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (const int signal: kFatalSignals)
        ::sigaction(signal, &action, nullptr);
    return true;
}

} // namespace streamhub
