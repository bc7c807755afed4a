/*
 * Settles the headers that describe the body, computes the proof over the result, then joins
 * everything into one buffer. The request is taken by value, so these header changes stay local.
 */
#include "request_message.h"

#include "../request_proof.h"

#include "common/api/wm_protocol_constants.h"

namespace zr_http {

QByteArray serializeRequest(OutgoingRequest request)
{
    HttpHeaders& headers = request.headers;
    // A POST or PUT without a body still announces Content-Length: 0, while an empty GET carries
    // no length.
    const bool withBody = !request.body.isEmpty() || request.method == Method::post
        || request.method == Method::put;
    if (withBody)
    {
        if (!request.contentType.isEmpty())
            insertOrReplaceHeader(&headers, "Content-Type", request.contentType);
        insertOrReplaceHeader(&headers, "Content-Length", QByteArray::number(request.body.size()));
    }
    // Last, over the headers as they go out: what the request says is bound to its login.
    removeHeader(&headers, Wm::REQUEST_PROOF_HEADER_NAME);
    if (!request.requestSecret.isEmpty())
    {
        // The proof is computed before its own header is inserted, so it does not cover itself.
        insertHeader(&headers, Wm::REQUEST_PROOF_HEADER_NAME, request_proof::make(
            request.requestSecret, request.method, request.target, headers, request.body));
    }
    QByteArray out = request.method + ' ' + request.target + " HTTP/1.1\r\n";
    out += serializeHeaders(headers);
    out += "\r\n";
    if (withBody)
        out += request.body;
    return out;
}

} // namespace zr_http
