// zr_http::HttpConnectionPool: what the requests of one process to one server share
// beneath their per-request clients, so that a request neither opens a TCP connection
// nor pays a Digest 401 round trip when an earlier one left what it needs:
// - kept idle connections (HTTP/1.1 keep-alive) after a complete answer;
// - the server's last Digest challenge with the nonce count last sent on it; every
//   request takes the next count, so no count is sent twice on one nonce.
// Keyed by scheme, host, port and user name. Bounded: at most maxIdlePerKey idle
// connections a key and maxKeys keys (the least recently used key goes first); an idle
// connection is closed once it has been idle for idleTimeoutMs, well before a server
// drops it, and is checked once more when taken.
//
// Ownership: shared; clients hold a reference while they use it. The last reference
// closes the idle connections. Threading: every operation from any thread; one mutex,
// never held while a socket is closed or anything outside is called.
#pragma once

#include "http_digest.h"
#include "wm_stream_socket.h"

#include <QtCore/QString>

#include <memory>
#include <tuple>

namespace zr_http {

class HttpConnectionPool: public std::enable_shared_from_this<HttpConnectionPool>
{
public:
    struct Key
    {
        QString scheme;
        QString host;
        int port = 0;
        QString userName;

        bool operator<(const Key& other) const
        {
            return std::tie(scheme, host, port, userName)
                < std::tie(other.scheme, other.host, other.port, other.userName);
        }
        bool operator==(const Key& other) const { return !(*this < other) && !(other < *this); }
    };

    struct Settings
    {
        int maxIdlePerKey = 32;
        int maxKeys = 64;
        int idleTimeoutMs = 5000;
    };

    static std::shared_ptr<HttpConnectionPool> create();
    static std::shared_ptr<HttpConnectionPool> create(const Settings& settings);
    ~HttpConnectionPool();

    HttpConnectionPool(const HttpConnectionPool&) = delete;
    HttpConnectionPool& operator=(const HttpConnectionPool&) = delete;

    // The most recently kept connection of the key that is still usable, or null. The
    // taker owns it and gives it back with put() after a complete answer, if at all.
    std::shared_ptr<WmStreamSocket> take(const Key& key);
    // Keeps an idle connection with nothing pending on it; closes it when the key is full.
    void put(const Key& key, std::shared_ptr<WmStreamSocket> socket);

    // The challenge to answer and the next nonce count on it; false while none is known.
    bool nextAuthorization(const Key& key, DigestChallenge* challenge, quint32* nonceCount);
    // A server's new challenge, after a request sent credentials on `usedNonce` (empty
    // when it sent none). Taken unless another request has already replaced that nonce,
    // so that the counts of a fresh nonce are not started over by a late refusal.
    void offerChallenge(const Key& key, const DigestChallenge& challenge, const QByteArray& usedNonce);

    int idleCount() const;
    // Closes every idle connection and forgets every challenge.
    void clear();

private:
    explicit HttpConnectionPool(const Settings& settings);
    void armSweep();
    void sweep();
    struct Private;
    std::unique_ptr<Private> d;
};

using HttpConnectionPoolPtr = std::shared_ptr<HttpConnectionPool>;

} // namespace zr_http
