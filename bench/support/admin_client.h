// AdminClient: the administrator's REST client of one benchmarked server, for the few
// requests the load benchmarks make: saving a camera and reading cameras and the log.
// One thread uses one client (it owns its HTTP client).
#pragma once

#include "common/api/api_records.h"
#include "common/http/wm_http_client.h"
#include "transaction/transaction.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace bench {

class AdminClient
{
public:
    AdminClient(const QString& baseUrl, const QString& password);

    bool saveCamera(const ec2::ApiCameraData& camera);
    // The body of a GET answered 200; empty otherwise.
    QByteArray get(const QString& path);
    ec2::ApiTransactionDataList transactionLog();
    int logRows();
    ec2::ApiCameraDataList cameras();
    bool hasCamera(const WmUuid& id);

private:
    const QString m_baseUrl;
    WmHttpClient m_http;
};

} // namespace bench
