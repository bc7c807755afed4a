// WmUniversalTcpListener: the server's TCP listener. It binds HOST:PORT, accepts in a
// thread of its own and runs every accepted connection in a thread of its own: the
// first request's path chooses the processor among the handlers registered by path
// (the longest registered path that equals the request path or is a prefix of it at a
// '/'), and the processor serves the connection from then on. Beyond maxConnections a
// new connection gets 503 and is closed. stop() closes the acceptor, stops every
// processor and joins every thread.
//
// Registration (addHandler, setAuthenticator) comes before start(); the rest may be
// called from any thread. The listener owns the processors and the threads; it must
// outlive nothing it started, so its destructor stops it.
#pragma once

#include "wm_stream_socket.h"
#include "wm_tcp_connection_processor.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <functional>
#include <memory>

class WmDigestAuthenticator;

struct WmHttpServerSettings
{
    int maxHeaderBytes = 64 * 1024;
    qint64 maxBodyBytes = 64 * 1024 * 1024;
    int maxConnections = 512;
    // Waiting for a request (also between keep-alive requests) and for each part of it.
    int readTimeoutMs = 60 * 1000;
    // A send that makes no progress for this long fails.
    int sendTimeoutMs = 60 * 1000;
    // On stop, how long requests in progress may run on to send their answers.
    int drainTimeoutMs = 10 * 1000;
};

class WmUniversalTcpListener
{
public:
    using ProcessorFactory = std::function<WmTCPConnectionProcessor*(
        std::shared_ptr<WmStreamSocket> socket, WmUniversalTcpListener* owner)>;

    enum class AuthMode
    {
        required,
        notRequired,    // only the registering code may open a path
    };

    explicit WmUniversalTcpListener(const WmHttpServerSettings& settings = WmHttpServerSettings());
    ~WmUniversalTcpListener();

    WmUniversalTcpListener(const WmUniversalTcpListener&) = delete;
    WmUniversalTcpListener& operator=(const WmUniversalTcpListener&) = delete;

    // Protocol "HTTP"; path without leading '/', e.g. "ec2/events"; "" serves every path
    // no other entry takes.
    void addHandler(const QByteArray& protocol, const QString& path, ProcessorFactory factory,
        AuthMode authMode = AuthMode::required);
    template<class T>
    void addHandler(const QByteArray& protocol, const QString& path, AuthMode authMode = AuthMode::required)
    {
        addHandler(protocol, path, &handlerInstance<T>, authMode);
    }

    // Without an authenticator every path is served without authentication (a warning
    // is logged at start).
    void setAuthenticator(std::shared_ptr<WmDigestAuthenticator> authenticator);
    std::shared_ptr<WmDigestAuthenticator> authenticator() const;

    const WmHttpServerSettings& settings() const;
    bool isSslEnabled() const { return false; }

    // Port 0 picks a free port; localAddress() tells which.
    bool bind(const QString& host, quint16 port);
    WmSocketAddress localAddress() const;
    quint16 port() const { return localAddress().port; }
    bool start();
    // Idempotent; returns when every connection thread has ended. A processor blocked in
    // a handler that waits for other work returns when that work completes.
    void stop();

    // Connection threads running now.
    int connectionCount() const;

    // The handler entry that serves the path (-1: none) and its authentication rule.
    int handlerIdForPath(const QString& path) const;
    bool isAuthRequired(const QString& path) const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
