// hmacSha256, sha256: the keyed hashes of the HTTP layer's proofs and nonces. Computed with
// OpenSSL's SHA-256, fetched once and run in a context kept per thread: OpenSSL's one-shot
// calls look the algorithm up on every call under a process-wide lock, and Qt's generic
// hash classes set a hash up anew for every call; both show on every request. Pure
// functions; any thread.
#pragma once

#include <QtCore/QByteArray>

namespace zr_http::detail {

// HMAC-SHA-256 (RFC 2104) of `data` under `key`: 32 raw bytes.
QByteArray hmacSha256(const QByteArray& key, const QByteArray& data);
// SHA-256 of `data`: 32 raw bytes.
QByteArray sha256(const QByteArray& data);

} // namespace zr_http::detail
