// WmAppInfo: application version, revision and the HTTP Digest realm. Constants,
// except the realm, which a deployment may set once at start-up. Any thread.
#pragma once

#include <QtCore/QString>

namespace WmAppInfo {

QString applicationVersion();    // "2.3.0.0"
QString applicationRevision();
QString applicationName();
QString productNameShort();     // "streamhub"
QString customizationName();    // "default"
bool isBeta();
QString realm();                 // "trellis" unless configured
void setRealm(const QString& realm);

} // namespace WmAppInfo
