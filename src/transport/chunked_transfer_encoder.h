// WmChunkedTransferEncoder: frames one serialized transaction as one chunk of the HTTP/1.1
// chunked transfer coding: an 8-digit upper-case hex size, the extensions, CR LF, the
// length as 4 big-endian bytes, the bytes, CR LF. The size counts the length and the
// bytes only. Offered to the host program; stateless, any thread.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>

namespace ec2 {

class WmChunkedTransferEncoder
{
public:
    // Each (name, value) pair becomes ";name" or ";name=\"value\"", written as passed:
    // names must be HTTP tokens and values hold no '"', '\\', CR or LF.
    static QByteArray serializedTransaction(const QByteArray& data,
        const QList<QPair<QByteArray, QByteArray>>& extensions);
};

// Writes the hex digits of value backwards, ending at *lastByte, and stops when the rest
// is 0 (nothing at all for 0): the caller prepares a field of '0' wide enough.
void toFormattedHex(char* lastByte, quint32 value);

} // namespace ec2
