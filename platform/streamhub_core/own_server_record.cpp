#include "own_server_record.h"

#include <QtCore/QByteArray>
#include <QtCore/QSysInfo>

#include <cerrno>
#include <sys/random.h>

namespace streamhub {
namespace {

constexpr int kAuthKeyBytes = 32;

// What the server owns of its record: any difference is saved.
bool saysAll(const ec2::ApiStreamHubData& stored, const OwnServerIdentity& identity)
{
    return !stored.authKey.isEmpty() && stored.name == identity.name && stored.url == identity.url
        && stored.apiUrl == identity.url && stored.systemName == identity.systemName
        && stored.version == identity.version && (identity.typeId.isNull() || stored.typeId == identity.typeId);
}

} // namespace

QString defaultServerName(quint16 port)
{
    // Host and port tell the servers of a system apart without any setting; what an
    // administrator calls a server is its user attributes' name, which is not touched here.
    QString host = QSysInfo::machineHostName().trimmed();
    if (host.isEmpty())
        host = QStringLiteral("streamhub");
    return port == 0 ? host : QStringLiteral("%1:%2").arg(host).arg(port);
}

QString generateServerAuthKey()
{
    QByteArray bytes(kAuthKeyBytes, '\0');
    int filled = 0;
    while (filled < bytes.size())
    {
        const ssize_t n = ::getrandom(bytes.data() + filled, size_t(bytes.size() - filled), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return QString();
        filled += int(n);
    }
    return QString::fromLatin1(bytes.toHex());
}

std::optional<ec2::ApiStreamHubData> ownRecordToSave(const ec2::ApiStreamHubData* stored,
    const OwnServerIdentity& identity)
{
    if (stored && saysAll(*stored, identity))
        return std::nullopt;
    ec2::ApiStreamHubData record = stored ? *stored : ec2::ApiStreamHubData();
    if (record.authKey.isEmpty())
        record.authKey = generateServerAuthKey();
    record.id = identity.id;
    if (!identity.typeId.isNull())
        record.typeId = identity.typeId;
    record.name = identity.name;
    record.url = identity.url;
    record.apiUrl = identity.url;
    record.systemName = identity.systemName;
    record.version = identity.version;
    return record;
}

} // namespace streamhub
