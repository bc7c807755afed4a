// WmTCPConnectionProcessor: serves one accepted TCP connection in the connection's own
// thread (the listener makes the thread and calls run() there). Base of the REST
// connection processor and of the transaction endpoints' processors.
//
// Reading: readRequest() hands out the next request whose header and body are within
// the listener's limits and which has authenticated (HTTP Digest, unless the path was
// registered as free of it). It answers malformed requests (400), oversized headers
// (431) and bodies (413) and failed authentication (401 with a challenge) itself.
// Writing: fixed-length, chunked or until-close responses, plus raw bytes; keep-alive
// follows the request. A processor may take the socket over (takeSocket) to keep a
// long-lived stream on it after run() has returned.
//
// Threads: everything runs in the connection thread except pleaseStop() and
// abortConnection(), which the listener calls from its own thread to end run().
#pragma once

#include "http_types.h"
#include "wm_auth_session.h"
#include "wm_stream_socket.h"

#include <QtCore/QByteArray>

#include <memory>

class WmUniversalTcpListener;
struct WmTCPConnectionProcessorPrivate;

class WmTCPConnectionProcessor
{
public:
    WmTCPConnectionProcessor(std::shared_ptr<WmStreamSocket> socket, WmUniversalTcpListener* owner);
    virtual ~WmTCPConnectionProcessor();

    WmTCPConnectionProcessor(const WmTCPConnectionProcessor&) = delete;
    WmTCPConnectionProcessor& operator=(const WmTCPConnectionProcessor&) = delete;

    // Serves the connection until it ends; the connection thread's body.
    virtual void run() = 0;
    // True when the processor keeps the socket after run(); otherwise the listener closes
    // whatever socket the processor still holds.
    virtual bool isTakeSockOwnership() const { return false; }
    // Any thread: makes run() end soon. A request being served (handed out by
    // readRequest) still gets its answer and ends run() after it; otherwise blocked socket
    // calls fail at once.
    virtual void pleaseStop();
    // Any thread: ends the connection at once, a request in progress too.
    void abortConnection();
    bool needToStop() const;

    // The next request, or false when the connection ends: the peer closed, a read timed
    // out (socket()->lastError() is ETIMEDOUT), stop was asked, or the request was
    // refused and answered here. A request whose path belongs to another processor of
    // the listener also ends run(): the listener hands the connection over.
    bool readRequest();
    const zr_http::Request& request() const;
    // The bytes of the current request as received, header included; empty when they
    // exceeded 1 MiB.
    QByteArray rawRequestBytes() const;
    // Bytes already read from the socket after the current request; taken out.
    QByteArray takeUnparsedBytes();

    // Headers added to the next response; cleared once it is sent.
    zr_http::HttpHeaders& responseHeaders();
    // A response with Content-Length (no body for HEAD, 1xx, 204, 304).
    bool sendResponse(int statusCode, const QByteArray& contentType = QByteArray(),
        const QByteArray& body = QByteArray(), const QByteArray& contentEncoding = QByteArray());
    // Chunked transfer coding (for an HTTP/1.0 request: a body until close).
    bool sendChunkedResponseStart(int statusCode, const QByteArray& contentType);
    bool sendChunk(const QByteArray& data);
    bool sendChunkedResponseEnd();
    // Header of a response whose body runs until the connection closes (long-lived
    // streams): no length, "Connection: close".
    bool sendStreamResponseStart(int statusCode, const QByteArray& contentType,
        const QByteArray& contentEncoding = QByteArray());
    // Raw bytes on the connection.
    bool sendData(const QByteArray& data);

    // Whether the connection stays open after the current response.
    bool isKeepAlive() const;
    void setKeepAlive(bool value);

    // Null once taken.
    std::shared_ptr<WmStreamSocket> socket() const;
    // The caller takes the connection; this processor and the listener let go of it.
    std::shared_ptr<WmStreamSocket> takeSocket();
    WmSocketAddress remoteAddress() const;
    // Who the current request authenticated as.
    WmAuthSession authSession() const;
    WmUniversalTcpListener* owner() const;

protected:
    // Whether the request must authenticate; by default what the listener's registration
    // of the path says.
    virtual bool isAuthRequired(const zr_http::Request& request) const;

private:
    friend class WmUniversalTcpListener;
    // Reads the next header only, leaving it pending for readRequest(); the listener
    // chooses the processor by its path.
    bool readHeaderForDispatch();
    std::unique_ptr<WmTCPConnectionProcessorPrivate> d;
};

// Factory function of a processor class, as the listener's handler entries take it.
template<class T>
WmTCPConnectionProcessor* handlerInstance(std::shared_ptr<WmStreamSocket> socket, WmUniversalTcpListener* owner)
{
    return new T(std::move(socket), owner);
}
