/*
 * Derives from a URL what goes on the wire and which port to dial, with one default-port rule
 * behind both.
 */
#include "request_url.h"

namespace zr_http {

QByteArray requestTarget(const QUrl& url)
{
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    return target;
}

bool isSecure(const QUrl& url)
{
    return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

int defaultPortOf(const QUrl& url)
{
    return isSecure(url) ? 443 : 80;
}

int portOf(const QUrl& url)
{
    return url.port(defaultPortOf(url));
}

QByteArray hostHeader(const QUrl& url)
{
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    // Only an IPv6 literal has a colon here: ::1 with port 8080 over http gives [::1]:8080.
    if (host.contains(':'))
        host = '[' + host + ']';
    const int port = portOf(url);
    if (port != defaultPortOf(url))
        host += ':' + QByteArray::number(port);
    return host;
}

} // namespace zr_http
