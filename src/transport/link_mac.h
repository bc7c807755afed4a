// WmLinkMac: the proof that one part of a transaction connection between two servers comes
// from the server at the other end, and in its place: each part of the stream the acceptor
// writes, and each POST body the originator sends (the forward-events channel, or requests on
// a socket of the connection), carries
//
//     X-Zr-Link-Mac: COUNTER MAC[ NAME,NAME...]
//
// COUNTER counts the parts of one direction from 1; MAC is the lower-case hex of
// HMAC-SHA256(deriveKey(secret, "link-mac/1 " DIRECTION), "link-mac/1\n" DIRECTION "\n"
// COUNTER "\n" then, for each NAME in its order and each value of it in the part's order,
// lowercase(NAME) ":" VALUE "\n", then "\n" and the body as sent), where `secret` is the
// request secret of the handshake's final request (digest::requestSecret: the HA1 of the
// login and that request's nonce, nc, cnonce and uri) and DIRECTION "acceptor-to-originator"
// or "originator-to-acceptor". The NAMEs list the part's headers the proof covers (its
// Content-Type, the base64 flag and whatever the before-sending handlers added); the reader
// hands its handlers only those. A relay between the two servers holds no secret: it cannot
// make a part, and a part it drops, repeats or moves breaks the count.
//
// A value kept by its transport under the transport's mutex; sign() may run outside it
// (only the key, fixed once the link is made, is read). Never logs; the keys are secrets.
#pragma once

#include "common/http/http_types.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <vector>

namespace ec2 {

class WmLinkMac
{
public:
    enum class Direction
    {
        acceptorToOriginator,   // the stream's parts
        originatorToAcceptor,   // the POST bodies (and requests on a socket of the connection)
    };

    // Inactive: signs nothing, and its check takes every part as it is.
    WmLinkMac() = default;
    WmLinkMac(const QByteArray& requestSecret, Direction direction);

    bool isActive() const { return !m_key.isEmpty(); }

    // The next part's counter (1 for the first).
    quint64 takeCounter() { return ++m_counter; }
    // The header's value for a part with that counter, covering those of its headers (all
    // values of each name given) and its body as it goes out.
    QByteArray sign(quint64 counter, const std::vector<QByteArray>& names, const zr_http::HttpHeaders& headers,
        const QByteArray& body) const;

    // Checks a received part: its header must prove it and name the next counter. On success
    // *covered holds the headers the proof covers (for the part's handlers) and the count
    // moves on; otherwise *why says what was wrong, for a log line.
    bool check(const zr_http::HttpHeaders& headers, const QByteArray& body, zr_http::HttpHeaders* covered,
        QString* why);

private:
    QByteArray m_key;
    QByteArray m_label;
    quint64 m_counter = 0;
};

} // namespace ec2
