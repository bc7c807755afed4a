/*
 * Turns a refused request into a JSON error body or, where the body stays empty, into a warning in
 * the log; both ways hand back the HTTP status for the handler to return.
 */
#include "rest_refusal.h"

#include "common/http/wm_rest_result.h"
#include "common/encoding/wm_json.h"
#include "common/log/wm_log.h"
#include "common/encoding/wm_serialization_format.h"

namespace ec2 {

// Overwrites both outputs without checking isRefused(), so a default object would still write a
// body and return 0.
int RestRefusal::answer(QByteArray* result, QByteArray* contentType) const
{
    WmJsonRestResult body;
    body.setError(int(error), reason);
    *result = QJson::serialized(body);
    *contentType = Wm::serializationFormatToHttpContentType(Wm::SerializationFormat::json);
    return status;
}

RestRefusal refusal(int status, ErrorCode error, const QString& reason)
{
    RestRefusal result;
    result.status = status;
    result.error = error;
    result.reason = reason;
    return result;
}

int logEmptyAnswer(const char* handler, const char* method, const QString& path, int status, const QString& reason)
{
    WM_LOG(WmLog::MainChannel, WmLog::Warning, QStringLiteral("%1: %2 %3 answered %4: %5")
        .arg(QLatin1String(handler), QLatin1String(method), path).arg(status).arg(reason));
    return status;
}

} // namespace ec2
