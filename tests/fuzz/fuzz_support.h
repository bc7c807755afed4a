// Shared by the libFuzzer targets of this directory: silencing the log, and cutting an
// input into the fragments in which a network peer would deliver it. Header only; each
// target is one single-threaded program.
#pragma once

#include "common/wm_log.h"

#include <QtCore/QByteArray>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace fuzz {

// Refusals log a line each: keep them out of the fuzzer's output and speed.
inline void silenceLog()
{
    for (int channel = 0; channel < WmLog::ChannelCount; ++channel)
        WmLog::setLevel(channel, WmLog::Always);
}

inline QByteArray bytesOf(const uint8_t* data, size_t size)
{
    return QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));
}

// The stream inputs start with one control byte that picks how the rest arrives:
// 0 in one piece, 1 one byte at a time, n > 1 in pieces of 1..n bytes from a generator
// seeded with n (every split of a short input is reached by some n). The seed corpora
// carry real streams behind the control bytes 0, 1 and 7.
class Fragmenter
{
public:
    Fragmenter(uint8_t control, const QByteArray& stream): m_control(control), m_stream(stream),
        m_state(0x9E3779B9u ^ control) {}

    bool atEnd() const { return m_pos >= m_stream.size(); }

    QByteArray next()
    {
        int length = m_stream.size() - m_pos;
        if (m_control == 1)
            length = 1;
        else if (m_control > 1)
            length = std::min<int>(length, int(step() % m_control) + 1);
        const QByteArray piece = m_stream.mid(m_pos, length);
        m_pos += length;
        return piece;
    }

private:
    uint32_t step()
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 17;
        m_state ^= m_state << 5;
        return m_state;
    }

    uint8_t m_control;
    QByteArray m_stream;
    int m_pos = 0;
    uint32_t m_state;
};

} // namespace fuzz
