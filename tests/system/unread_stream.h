// UnreadStream: a client's transaction stream as a reader that never reads keeps it: the
// handshake of a client (one stage, "isClient") as the given user, the socket taken at the
// 200 and left alone. Behind a RelayingPeer that stalls streams, the server's writes wait
// as for a client with a small receive buffer.
//
// Ownership: it owns its HTTP client and the stream's socket (closed when it goes).
// Threading: one thread drives it.
#pragma once

#include "common/http/async_http_client.h"
#include "common/http/wm_stream_socket.h"
#include "common/identity/wm_uuid.h"

#include <QtCore/QUrl>

#include <memory>

namespace test {

class UnreadStream
{
public:
    UnreadStream() = default;
    ~UnreadStream();

    UnreadStream(const UnreadStream&) = delete;
    UnreadStream& operator=(const UnreadStream&) = delete;

    // The handshake's status with the server at that URL ("http://HOST:PORT"); -1 without an
    // answer in time.
    int open(const QUrl& server, const WmUuid& clientId, const QString& user, const QString& password);

private:
    zr_http::AsyncHttpClientPtr m_client = zr_http::AsyncHttpClient::create();
    std::shared_ptr<WmStreamSocket> m_socket;
};

} // namespace test
