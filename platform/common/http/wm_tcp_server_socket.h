// WmTcpServerSocket: a listening TCP socket with a blocking accept for the listener's
// own threads (several may accept at once). wake() (any thread) makes every accept under
// way, and every later one, return at once; close() only once no accept runs (wake, join
// the accepting threads, then close). Owned by its listener.
#pragma once

#include "wm_stream_socket.h"

#include <QtCore/QString>

#include <memory>

class WmTcpServerSocket
{
public:
    WmTcpServerSocket();
    ~WmTcpServerSocket();

    WmTcpServerSocket(const WmTcpServerSocket&) = delete;
    WmTcpServerSocket& operator=(const WmTcpServerSocket&) = delete;

    // Binds a numeric address (IPv4 or IPv6; empty or "0.0.0.0" for any); port 0 lets
    // the system pick one. Then listens.
    bool bind(const QString& host, quint16 port, int backlog = 128);
    WmSocketAddress localAddress() const;

    // Blocks until a connection arrives (the new socket), wake() has been called or an
    // error occurs (null; lastError()).
    std::shared_ptr<WmStreamSocket> accept();
    void wake();
    void close();
    int lastError() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
