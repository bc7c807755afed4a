// WmSizedDataDecoder: splits a byte stream of length-prefixed records, each a 4-byte
// unsigned big-endian length N followed by N bytes, and hands on every complete record
// separately; an incomplete record waits for the bytes that complete it, across calls.
// A length above the configured maximum is malformed input: the decoder refuses it
// before holding its bytes. WmSizedData::encode writes one record. One stream in one
// thread at a time.
#pragma once

#include <QtCore/QByteArray>

#include <functional>

namespace WmSizedData {

// The 4-byte big-endian length, then the data.
QByteArray encode(const QByteArray& data);

} // namespace WmSizedData

class WmSizedDataDecoder
{
public:
    // False stops the stream (the record was refused downstream).
    using RecordHandler = std::function<bool(const QByteArray& record)>;

    WmSizedDataDecoder(qint64 maxRecordBytes, RecordHandler handler);

    // False on a record longer than the maximum or a refused record; the decoder is done then.
    bool processData(const QByteArray& data);
    // Bytes of an incomplete record held for the next call.
    int pendingBytes() const { return m_buffer.size() - m_offset; }

private:
    qint64 m_maxRecordBytes;
    RecordHandler m_handler;
    QByteArray m_buffer;
    int m_offset = 0;
    bool m_failed = false;
};
