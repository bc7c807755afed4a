#include "active_connections_rest_handler.h"

#include "transaction_connection_host.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

namespace ec2 {

int WmActiveConnectionsRestHandler::executeGet(const QString& /*path*/, const WmRequestParamList& /*params*/,
    QByteArray& result, QByteArray& contentType, WmRestConnectionProcessor* /*owner*/)
{
    QJsonArray connections;
    if (const WmTransactionConnectionHost* host = WmTransactionConnectionHost::instance())
    {
        for (const WmTransportConnectionInfo& info: host->connectionsInfo())
        {
            QJsonObject item;
            item.insert(QStringLiteral("type"), info.isIncoming ? QStringLiteral("incoming") : QStringLiteral("outgoing"));
            item.insert(QStringLiteral("url"), info.url.toString(QUrl::RemovePassword));
            item.insert(QStringLiteral("remotePeerId"), info.remotePeerId.toString());
            item.insert(QStringLiteral("state"), WmTransactionTransport::toString(info.state));
            connections.append(item);
        }
    }
    result = QJsonDocument(connections).toJson(QJsonDocument::Compact);
    contentType = "application/json";
    return 200;
}

} // namespace ec2
