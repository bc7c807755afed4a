/*
 * Turns a user's password into the stored credentials and checks passwords against them.
 * setPassword only keeps the text; generateHash derives hash and digest from it and writes them
 * into the record, where checkPassword reads the hash.
 */
#include "wm_user_resource.h"

#include "common/http/http_digest.h"
#include "common/identity/wm_app_info.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QList>
#include <QtCore/QRandomGenerator>

namespace {

const QByteArray kHashPrefix("md5$");

QByteArray md5Hex(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
}

QByteArray newSalt()
{
    quint32 value = QRandomGenerator::system()->generate();
    // Padded to eight hex digits: 0x1a2b becomes "00001a2b". Hex never contains '$', which
    // checkPassword relies on to split the hash.
    return QByteArray::number(value, 16).rightJustified(8, '0');
}

} // namespace

QString userNameKey(const QString& name)
{
    // Normalizing comes before folding, since a full-width capital must first become a plain one
    // for the ASCII test below to catch it.
    QString folded = name.normalized(QString::NormalizationForm_KC).trimmed();
    for (QChar& c: folded)
    {
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            c = QChar(c.unicode() + ('a' - 'A'));
    }
    return folded;
}

WmUserResource::WmUserResource(const ec2::ApiUserData& data)
{
    setRecord(data);
}

bool WmUserResource::checkPassword(const QString& password) const
{
    const QList<QByteArray> parts = hash().split('$');
    // An empty hash splits into one part and so matches no password.
    if (parts.size() != 3 || parts[0] + '$' != kHashPrefix)
        return false;
    return zr_http::digest::constantTimeEquals(md5Hex(parts[1] + password.toUtf8()), parts[2]);
}

void WmUserResource::setPassword(const QString& password)
{
    m_password = password;
}

QString WmUserResource::getPassword() const
{
    return m_password;
}

void WmUserResource::generateHash()
{
    const QByteArray salt = newSalt();
    const QByteArray password = m_password.toUtf8();
    ec2::ApiUserData data = record();
    data.hash = kHashPrefix + salt + '$' + md5Hex(salt + password);
    data.realm = WmAppInfo::realm();
    // The digest covers name and realm too, so the realm is set first, and a changed name needs a
    // new digest.
    data.digest = zr_http::digest::ha1(data.name.toUtf8(), data.realm.toUtf8(), password);
    setRecord(data);
}

void WmUserResource::setHash(const QByteArray& hash)
{
    ec2::ApiUserData data = record();
    data.hash = hash;
    setRecord(data);
}

void WmUserResource::setDigest(const QByteArray& digest, bool /*isValidated*/)
{
    ec2::ApiUserData data = record();
    data.digest = digest;
    setRecord(data);
}
