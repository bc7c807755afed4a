/*
 * Defaults for a handler that overrides only what it serves: executeGet and executePost answer 405
 * and leave the body untouched, nothing runs after the answer, and no request is taken on an I/O
 * thread.
 */
#include "wm_rest_request_handler.h"

#include "http_types.h"

int WmRestRequestHandler::executeGet(const QString&, const WmRequestParamList&, QByteArray&, QByteArray&,
    WmRestConnectionProcessor*)
{
    return zr_http::StatusCode::methodNotAllowed;
}

int WmRestRequestHandler::executePost(const QString&, const WmRequestParamList&, const QByteArray&,
    const QByteArray&, QByteArray&, QByteArray&, WmRestConnectionProcessor*)
{
    return zr_http::StatusCode::methodNotAllowed;
}

void WmRestRequestHandler::afterExecute(const QString&, const WmRequestParamList&, const QByteArray&,
    WmRestConnectionProcessor*)
{
}

bool WmRestRequestHandler::servesInline(const zr_http::Request&) const
{
    return false;
}
