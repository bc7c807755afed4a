// The crash handler in a child process (this test program started again with one test
// selected): a fatal signal leaves exactly one private crash file named by the pattern,
// with the signal, the version and a backtrace, and the process still dies of that signal.
#include "streamhub_core/crash_handler.h"

#include "common/log/linux_exception.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace test {
namespace {

const char kDirectoryVariable[] = "TRELLIS_CRASH_CHILD_DIR";
const char kSignalVariable[] = "TRELLIS_CRASH_CHILD_SIGNAL";

// Runs only in the child: installs the handler and raises the signal it is told.
TEST(CrashHandlerChild, raisesItsSignal)
{
    const char* directory = std::getenv(kDirectoryVariable);
    const char* signal = std::getenv(kSignalVariable);
    if (!directory || !signal)
        GTEST_SKIP() << "runs as the child of CrashHandler tests only";
    QString error;
    ASSERT_TRUE(streamhub::installCrashHandler(QString::fromLocal8Bit(directory), QStringLiteral("streamhub"), &error));
    if (std::atoi(signal) == SIGABRT)
        std::abort();
    std::raise(std::atoi(signal));
}

// The child's end: the signal that ended it, or 0 when it exited.
int runChild(const QString& directory, int signal)
{
    char self[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    EXPECT_GT(length, 0);
    std::string filter = "--gtest_filter=CrashHandlerChild.*";
    char* argv[] = {self, filter.data(), nullptr};
    std::vector<std::string> variables = {std::string(kDirectoryVariable) + "=" + QFile::encodeName(directory).toStdString(),
        std::string(kSignalVariable) + "=" + std::to_string(signal)};
    std::vector<char*> environment;
    for (std::string& variable: variables)
        environment.push_back(variable.data());
    for (char** it = environ; *it; ++it)
        environment.push_back(*it);
    environment.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(0, ::posix_spawn(&pid, self, nullptr, nullptr, argv, environment.data()));
    int status = 0;
    EXPECT_EQ(pid, ::waitpid(pid, &status, 0));
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

TEST(CrashHandler, aFatalSignalLeavesOneCrashFileAndStillEndsTheProcess)
{
    const struct
    {
        int signal;
        const char* name;
    } cases[] = {
        {SIGSEGV, "SIGSEGV"},
        {SIGABRT, "SIGABRT"},
        {SIGBUS, "SIGBUS"},
    };
    for (const auto& item: cases)
    {
        SCOPED_TRACE(item.name);
        QTemporaryDir root;
        const QString directory = root.filePath(QStringLiteral("crashes"));
        EXPECT_EQ(item.signal, runChild(directory, item.signal));

        const QStringList files = QDir(directory).entryList(QDir::Files | QDir::Hidden | QDir::System);
        ASSERT_EQ(1, files.size()) << files.join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^streamhub_\\d+_\\d+\\.crash$")).match(files[0]).hasMatch())
            << files[0].toStdString();
        EXPECT_TRUE(QDir::match(QStringLiteral("streamhub_*.crash"), files[0]));
        const QString path = QDir(directory).filePath(files[0]);
        struct stat info{};
        ASSERT_EQ(0, ::stat(QFile::encodeName(path).constData(), &info));
        EXPECT_EQ(0600u, info.st_mode & 0777u);
        ASSERT_EQ(0, ::stat(QFile::encodeName(directory).constData(), &info));
        EXPECT_EQ(0700u, info.st_mode & 0777u);

        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray content = file.readAll();
        EXPECT_TRUE(content.startsWith("signal: " + QByteArray::number(item.signal) + " (" + item.name + ")\n"))
            << content.toStdString();
        EXPECT_TRUE(content.contains("\nversion: 2.3.0.0\n")) << content.toStdString();
        EXPECT_TRUE(content.contains("\nbacktrace:\n")) << content.toStdString();
        EXPECT_GT(content.count('\n'), 6) << content.toStdString();
        EXPECT_LT(content.size(), 64 * 1024);
    }
}

TEST(CrashHandler, publishesItsDirectoryAndPatternForTheReporter)
{
    QTemporaryDir root;
    const QString directory = root.filePath(QStringLiteral("crashes"));
    // Installing in this test process is harmless: a crash here would only leave a file.
    QString error;
    ASSERT_TRUE(streamhub::installCrashHandler(directory, QStringLiteral("streamhub"), &error)) << error.toStdString();
    EXPECT_EQ(QDir(directory).absolutePath(), linux_exception::getCrashDirectory());
    EXPECT_EQ(QStringLiteral("streamhub_*.crash"), linux_exception::getCrashPattern());

    // A link in place of the directory is refused.
    const QString link = root.filePath(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(root.path(), link));
    EXPECT_FALSE(streamhub::installCrashHandler(link, QStringLiteral("streamhub"), &error));
    linux_exception::setCrashDirectory(QString(), QStringLiteral("streamhub"));
}

} // namespace
} // namespace test
