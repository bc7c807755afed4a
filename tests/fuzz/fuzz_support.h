// Shared by the libFuzzer targets of this directory: silencing the log, cutting an input
// into the fragments in which a network peer would deliver it or into length-prefixed
// records, and writing a target's seeds from its own generator. Header only; each target
// is one single-threaded program.
#pragma once

#include "common/log/wm_log.h"

#include <QtCore/QByteArray>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QHash>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace fuzz {

// Refusals log a line each: keep them out of the fuzzer's output and speed, unless
// TRELLIS_FUZZ_LOG is set (to see what one input does).
inline void silenceLog()
{
    if (qEnvironmentVariableIsSet("TRELLIS_FUZZ_LOG"))
        return;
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

// Inputs made of records: each a 2-byte big-endian length and that many bytes; a last
// record shorter than its length takes what is left.
class Records
{
public:
    explicit Records(const QByteArray& input): m_input(input) {}

    bool next(QByteArray* record)
    {
        if (m_pos + 2 > m_input.size())
            return false;
        const int length = (uchar(m_input[m_pos]) << 8) | uchar(m_input[m_pos + 1]);
        m_pos += 2;
        *record = m_input.mid(m_pos, length);
        m_pos += record->size();
        return true;
    }

private:
    QByteArray m_input;
    int m_pos = 0;
};

// One record as Records reads it; for the seed generators.
inline QByteArray record(const QByteArray& bytes)
{
    const int length = std::min(bytes.size(), 0xffff);
    QByteArray result;
    result.append(char(length >> 8)).append(char(length & 0xff)).append(bytes.constData(), length);
    return result;
}

// Seeds come from the project's own encoders: a target with a generator, run once with
// TRELLIS_FUZZ_WRITE_SEEDS=DIR, writes its seeds there (named as make_seed_corpus.py
// names them) and exits; tests/fuzz/make_seed_corpus.py does that for every such target.
inline void writeSeedsIfAsked(const std::function<std::vector<QByteArray>()>& generate)
{
    const QByteArray directory = qgetenv("TRELLIS_FUZZ_WRITE_SEEDS");
    if (directory.isEmpty())
        return;
    QDir().mkpath(QString::fromLocal8Bit(directory));
    // Sets are written in hash order: a fixed seed writes the same seeds on every run.
    qSetGlobalQHashSeed(0);
    int written = 0;
    for (const QByteArray& seed: generate())
    {
        const QByteArray name = QCryptographicHash::hash(seed, QCryptographicHash::Sha1).toHex().left(16);
        QFile file(QString::fromLocal8Bit(directory + '/' + name));
        if (!file.open(QIODevice::WriteOnly) || file.write(seed) != seed.size())
        {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file.fileName()));
            std::exit(1);
        }
        ++written;
    }
    std::fprintf(stderr, "%d seeds written to %s\n", written, directory.constData());
    std::exit(0);
}

} // namespace fuzz
