// RestRefusal: why a REST request was refused, for the answers whose body no rule keeps
// empty: the status and the JSON REST result {"error": <ErrorCode>, "errorString":
// "<one line>"} (application/json). Where an answer's body must stay empty, the reason
// goes to the log instead, at warning level (logEmptyAnswer), as it does for the server's
// own failures. A value type; reasons never quote a secret or a request body. Any thread.
#pragma once

#include "common/api/ec2_error_code.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace ec2 {

struct RestRefusal
{
    int status = 0;                 // 0: not refused
    ErrorCode error = ErrorCode::ok;
    QString reason;

    bool isRefused() const { return status != 0; }
    // Writes the JSON REST result and its content type; the status.
    int answer(QByteArray* result, QByteArray* contentType) const;
};

RestRefusal refusal(int status, ErrorCode error, const QString& reason);

// One warning line for an answer that keeps an empty body, or that is the server's own
// failure: who answered, the request's method and path, the status and the reason.
// Returns the status.
int logEmptyAnswer(const char* handler, const char* method, const QString& path, int status, const QString& reason);

} // namespace ec2
