// TcpProxy: one link between two servers of a fault test, as a TCP proxy on 127.0.0.1. It
// listens on an ephemeral port and forwards every connection to a target port that may
// change (a server restarted on a new port). It can cut the link (partition: live
// connections are reset, new ones are refused), stall it (black hole: new connections are
// accepted but go nowhere, live ones carry nothing either way and stay open) and heal it
// (a stalled connection then carries what waited, as TCP does after a network recovers).
//
// Ownership: it owns its sockets and the thread that runs them. Threading: every public
// function may be called from any thread but the proxy's own; a change of mode has taken
// effect when its call returns.
#pragma once

#include <QtCore/QUrl>

#include <memory>

namespace test::fault {

class TcpProxy
{
public:
    enum class Mode { open, partitioned, blackholed };

    // Listens at once, forwarding to `targetPort` (0: every connection is closed at once
    // until a target is set).
    explicit TcpProxy(quint16 targetPort = 0);
    ~TcpProxy();

    TcpProxy(const TcpProxy&) = delete;
    TcpProxy& operator=(const TcpProxy&) = delete;

    quint16 port() const;
    // "http://127.0.0.1:PORT": what a server names as its peer.
    QUrl url() const;
    // Later connections go there; live ones keep their target.
    void setTarget(quint16 port);

    void partition();
    void blackhole();
    void heal();
    Mode mode() const;
    // Connections accepted so far.
    int connectionCount() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace test::fault
