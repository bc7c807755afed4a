/*
 * Sends each benchmark request as one HTTP call under the admin login; the reads share get(),
 * where a failed call and a status other than 200 both come back as an empty body.
 */
#include "admin_client.h"

#include "common/encoding/wm_json.h"

#include <QtCore/QUrl>

namespace bench {

AdminClient::AdminClient(const QString& baseUrl, const QString& password): m_baseUrl(baseUrl)
{
    m_http.setUserName(QStringLiteral("admin"));
    m_http.setUserPassword(password);
}

bool AdminClient::saveCamera(const ec2::ApiCameraData& camera)
{
    return m_http.doPost(QUrl(m_baseUrl + QStringLiteral("/ec2/saveCamera")), "application/json",
        QJson::serialized(camera)) && m_http.statusCode() == 200;
}

QByteArray AdminClient::get(const QString& path)
{
    if (!m_http.doGet(QUrl(m_baseUrl + path)) || m_http.statusCode() != 200)
        return QByteArray();
    return m_http.body();
}

ec2::ApiTransactionDataList AdminClient::transactionLog()
{
    return QJson::deserialized<ec2::ApiTransactionDataList>(get(QStringLiteral("/ec2/getTransactionLog")));
}

int AdminClient::logRows()
{
    // One newline is taken off for the header line, so four newlines mean three rows. A failed
    // request also gives 0, so a caller comparing counts between servers has to require more than
    // zero.
    const QByteArray body = get(QStringLiteral("/ec2/getTransactionLog?format=csv"));
    return body.isEmpty() ? 0 : body.count('\n') - 1;
}

ec2::ApiCameraDataList AdminClient::cameras()
{
    return QJson::deserialized<ec2::ApiCameraDataList>(get(QStringLiteral("/ec2/getCameras")));
}

bool AdminClient::hasCamera(const WmUuid& id)
{
    return get(QStringLiteral("/ec2/getCameras?format=csv")).contains(id.toByteArray());
}

} // namespace bench
