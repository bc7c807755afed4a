/*
 * Rewrites URLs and peer-chosen bytes for logging: the password is removed, listed query items get
 * *** as their value, and bytes outside printable ASCII become question marks.
 */
#include "wm_url_helper.h"

#include <QtCore/QUrlQuery>

namespace WmUrlHelper {
namespace {

// Query items whose values are credentials or derived from them.
bool isSecretItem(const QString& name)
{
    static const char* const kNames[] = {"password", "passwd", "digest", "auth", "authkey", "hash", "key", "token"};
    for (const char* secret: kNames)
    {
        if (name.compare(QLatin1String(secret), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

} // namespace

QString toLogString(const QUrl& url)
{
    QUrl result = url;
    result.setPassword(QString());
    if (result.hasQuery())
    {
        QUrlQuery query(result);
        QUrlQuery masked;
        // Items are read and added back in encoded form, so a %26 inside a value is not taken for
        // a separator.
        for (const auto& item: query.queryItems(QUrl::FullyEncoded))
            masked.addQueryItem(item.first, isSecretItem(item.first) ? QStringLiteral("***") : item.second);
        result.setQuery(masked);
    }
    return result.toString(QUrl::RemovePassword);
}

QString toLogString(const QByteArray& requestTarget)
{
    return toLogString(QUrl::fromEncoded(requestTarget));
}

QString toPrintable(const QByteArray& text, int maxLength)
{
    QString result;
    for (const char c: text.left(maxLength))
        result += c >= 0x20 && c < 0x7f ? QLatin1Char(c) : QLatin1Char('?');
    return result;
}

} // namespace WmUrlHelper
