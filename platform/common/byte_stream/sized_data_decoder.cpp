/*
 * Writes and reads length-prefixed records. The decoder appends each chunk to one buffer and moves
 * an offset over the complete records, calling the handler in stream order. The consumed front is
 * cut off once per call rather than once per record.
 */
#include "sized_data_decoder.h"

#include <QtCore/QtEndian>

namespace {

constexpr int kPrefixBytes = 4;

} // namespace

namespace WmSizedData {

QByteArray encode(const QByteArray& data)
{
    QByteArray out(kPrefixBytes, Qt::Uninitialized);
    qToBigEndian<quint32>(quint32(data.size()), out.data());
    out += data;
    return out;
}

} // namespace WmSizedData

WmSizedDataDecoder::WmSizedDataDecoder(qint64 maxRecordBytes, RecordHandler handler):
    m_maxRecordBytes(maxRecordBytes),
    m_handler(std::move(handler))
{
}

bool WmSizedDataDecoder::processData(const QByteArray& data)
{
    if (m_failed)
        return false;
    m_buffer.append(data);
    while (m_buffer.size() - m_offset >= kPrefixBytes)
    {
        const quint32 length = qFromBigEndian<quint32>(m_buffer.constData() + m_offset);
        // Compared in 64 bits, so a length above the int range cannot turn negative and pass. Only
        // lengths within the maximum get as far as waiting for their bytes.
        if (qint64(length) > m_maxRecordBytes)
        {
            m_failed = true;
            return false;
        }
        if (m_buffer.size() - m_offset - kPrefixBytes < qint64(length))
            break;
        const QByteArray record = m_buffer.mid(m_offset + kPrefixBytes, int(length));
        // Advanced before the handler runs, so pendingBytes no longer counts this record; one of 3
        // bytes moves the offset by 7.
        m_offset += kPrefixBytes + int(length);
        if (!m_handler(record))
        {
            m_failed = true;
            return false;
        }
    }
    // Keep only the unfinished record.
    if (m_offset > 0)
    {
        m_buffer.remove(0, m_offset);
        m_offset = 0;
    }
    return true;
}
