/*
 * Turns a bare file name taken from a request into an absolute path inside the configured
 * directory, or into a refusal that gives the reason. The name is judged first as text, then the
 * directory is made, and the disk checks come last because they need the resolved path. *fileName
 * is rewritten only on success, so a refusal leaves it as it came.
 */
#include "dump_database_to_file_http_handler.h"

#include "common/http/http_types.h"
#include "common/log/wm_log.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

namespace ec2 {

namespace {

constexpr int kMaxFileNameBytes = 255;

bool isPlainFileName(const QString& name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    // The limit counts UTF-8 bytes, not characters: 100 characters of three bytes each make 300
    // and are refused.
    if (name.toUtf8().size() > kMaxFileNameBytes)
        return false;
    for (const QChar c: name)
    {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() == 0)
            return false;
    }
    return true;
}

} // namespace

RestRefusal confineToBackupDirectory(const QString& backupDirectory, QString* fileName)
{
    if (backupDirectory.isEmpty())
    {
        return refusal(zr_http::StatusCode::internalServerError, ErrorCode::ioError,
            QStringLiteral("no backup directory is configured (backupDirectory)"));
    }
    if (!isPlainFileName(*fileName))
    {
        return refusal(zr_http::StatusCode::badRequest, ErrorCode::ioError,
            QStringLiteral("folder must be a plain file name, written in the backup directory"));
    }

    const QDir directory(backupDirectory);
    // mkpath(".") makes the directory itself with its missing parents, and also succeeds when it
    // already exists.
    if (!directory.mkpath(QStringLiteral(".")))
    {
        WM_LOG(WmLog::MainChannel, WmLog::Warning,
            QStringLiteral("DumpDatabaseToFileHttpHandler: can't create the backup directory %1").arg(backupDirectory));
        return refusal(zr_http::StatusCode::internalServerError, ErrorCode::ioError,
            QStringLiteral("the backup directory cannot be created"));
    }
    // canonicalPath is empty for a directory that does not exist, so it is taken only after
    // mkpath.
    const QString path = QDir(directory.canonicalPath()).filePath(*fileName);
    // A link, even a dangling one, would carry the copy out of the directory.
    if (QFileInfo(path).isSymLink())
    {
        return refusal(zr_http::StatusCode::badRequest, ErrorCode::ioError,
            QStringLiteral("folder names a link in the backup directory"));
    }
    // A dump never replaces an earlier one.
    if (QFileInfo::exists(path))
    {
        return refusal(zr_http::StatusCode::badRequest, ErrorCode::ioError,
            QStringLiteral("folder names a file that exists in the backup directory; a dump takes a new name"));
    }
    *fileName = path;
    return {};
}

} // namespace ec2
