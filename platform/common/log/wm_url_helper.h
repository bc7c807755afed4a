// WmUrlHelper: URLs in a form fit for log lines and messages: without the password, and
// with the values of query items that carry secrets masked; and texts a peer chose (a
// header's value, a login name) made fit to quote there. Pure; any thread.
#pragma once

#include <QtCore/QString>
#include <QtCore/QUrl>

namespace WmUrlHelper {

// "http://user@host:7001/ec2/connect?login=admin&digest=***"
QString toLogString(const QUrl& url);
// The same for a request target such as "/ec2/connect?digest=...".
QString toLogString(const QByteArray& requestTarget);
// A text someone else chose, to be quoted in one line: its first maxLength bytes, each byte
// outside printable ASCII as '?'.
QString toPrintable(const QByteArray& text, int maxLength);

} // namespace WmUrlHelper
