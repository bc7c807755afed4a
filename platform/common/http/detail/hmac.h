// hmacSha256, sha256: the keyed hashes of the HTTP layer's proofs and nonces, computed by
// OpenSSL (one call, no allocation but the result) rather than through Qt's generic hash
// classes, whose per-call set-up cost shows on every request. Pure functions; any thread.
#pragma once

#include <QtCore/QByteArray>

namespace zr_http::detail {

// HMAC-SHA-256 of `data` under `key`: 32 raw bytes.
QByteArray hmacSha256(const QByteArray& key, const QByteArray& data);
// SHA-256 of `data`: 32 raw bytes.
QByteArray sha256(const QByteArray& data);

} // namespace zr_http::detail
