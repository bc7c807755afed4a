// The parts of a request's URL that an HTTP client writes and dials: the request target,
// the Host header, the scheme's port. Pure functions.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QUrl>

namespace zr_http {

// The path and query as sent in the request line ("/" for none).
QByteArray requestTarget(const QUrl& url);
// https (any case).
bool isSecure(const QUrl& url);
int defaultPortOf(const QUrl& url);
// The URL's port, else the scheme's.
int portOf(const QUrl& url);
// Host and, when it is not the scheme's, port; an IPv6 address in brackets.
QByteArray hostHeader(const QUrl& url);

} // namespace zr_http
