// RelayingPeer: a program at a peer's address that holds none of the system's keys and
// passes every connection on, byte for byte, to a target port it chooses: the dialling
// server's own listener (a reflection) or another genuine server (a relay). On the way
// back it may change the head of every answer (status line to blank line), and after the
// head of a transaction stream it may write a stream of its own in place of the server's;
// on the way there it may change the head of every request. It notes the head of every
// request as the dialler sent it, for the test to see what the dialler sent. It may also
// hold one direction back: stop reading a server's transaction stream once its head has
// passed, while everything else still passes.
//
// Ownership: it owns its sockets and one thread per direction of each connection.
// Threading: the settings may change from any thread; they count for the bytes that come
// after.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QUrl>

#include <functional>
#include <memory>

namespace test {

class RelayingPeer
{
public:
    using HeadEdit = std::function<QByteArray(const QByteArray& head)>;

    // Listens at once on 127.0.0.1, passing connections to the target (0: closes them).
    explicit RelayingPeer(quint16 targetPort = 0);
    ~RelayingPeer();

    RelayingPeer(const RelayingPeer&) = delete;
    RelayingPeer& operator=(const RelayingPeer&) = delete;

    quint16 port() const;
    QUrl url() const; // "http://127.0.0.1:PORT"
    // Later connections go there.
    void setTarget(quint16 port);
    // Applied to the head of every answer of later bytes; null passes them as they are.
    void setHeadEdit(HeadEdit edit);
    // The same for the head of every request (its body passes as it is).
    void setRequestEdit(HeadEdit edit);
    // After the head of an answer that starts a multipart stream, these bytes go in place of
    // the server's stream (which is dropped); empty passes the server's stream.
    void setStreamInPlace(const QByteArray& bytes);

    // For later connections: once the head of an answer that starts a multipart stream has
    // passed, the relay reads no more of that stream, and its socket to the server has a
    // receive buffer of 4 KiB (as a reader that stalls keeps it), so the server's writes
    // wait; requests and other answers still pass both ways. The connection ends when the
    // dialler closes it.
    void setStallStreams(bool stall);

    // Ends every connection passed on so far (the later ones go to the target of then).
    void dropConnections();

    // The heads of the requests passed on so far, in order.
    QList<QByteArray> requestHeads() const;

private:
    struct Private;
    std::shared_ptr<Private> d;
};

// The head with that header's value replaced (or added when absent), as a relay edits it.
QByteArray withHeader(const QByteArray& head, const QByteArray& name, const QByteArray& value);
// The head without that header.
QByteArray withoutHeader(const QByteArray& head, const QByteArray& name);
// The value of that header in the head; empty when absent.
QByteArray headerOf(const QByteArray& head, const QByteArray& name);

} // namespace test
