// UBJSON writer and reader over a byte array, in the dialect that peers, the
// transaction log and update requests share: big-endian numbers, the marker chosen by
// the declared type, sizes in their smallest form, plain arrays for fields, counted
// arrays for lists and sets, typed 'U' arrays for byte arrays.
//
// A writer appends to a QByteArray it does not own; a reader walks a buffer it does
// not own, which must outlive it. Both are used by one thread for one document.
// The reader never trusts a declared count: it reserves nothing beyond what the
// remaining bytes can hold nor more than about 1 MiB ahead, stops following containers
// past kMaxDepth levels, and fails (returns false) on anything malformed or cut short.
#pragma once

#include "common/log/wm_assert.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QVarLengthArray>
#include <QtCore/QtEndian>

#include <algorithm>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <cstring>
#include <limits>

namespace WmUbjson {

enum Marker: char
{
    InvalidMarker = 0,
    ArrayStartMarker = '[',
    ArrayEndMarker = ']',
    ObjectStartMarker = '{',
    ObjectEndMarker = '}',
    ContainerTypeMarker = '$',
    ContainerSizeMarker = '#',
    NoopMarker = 'N',
    NullMarker = 'Z',
    TrueMarker = 'T',
    FalseMarker = 'F',
    Int8Marker = 'i',
    UInt8Marker = 'U',
    Int16Marker = 'I',
    Int32Marker = 'l',
    Int64Marker = 'L',
    FloatMarker = 'd',
    DoubleMarker = 'D',
    CharMarker = 'C',
    Utf8StringMarker = 'S',
    BigNumberMarker = 'H',
};

// Deepest container nesting a reader follows; deeper input fails.
constexpr int kMaxDepth = 64;

// Byte classes of the dialect, one table lookup each.
struct MarkerTable
{
    bool valueOrEnd[256];      // starts a value, or ends a container
    bool typed[256];           // allowed after '$'
    bool containerPrefix[256]; // may follow '[' or '{' other than a first value: '$', '#', 'N'
    signed char fixedSize[256]; // payload bytes of fixed-size types, -1 otherwise
};

constexpr MarkerTable makeMarkerTable()
{
    MarkerTable t{};
    for (int i = 0; i < 256; ++i)
        t.fixedSize[i] = -1;
    for (char c: {'[', '{', 'Z', 'T', 'F', 'i', 'U', 'I', 'l', 'L', 'd', 'D', 'C', 'S', 'H', ']', '}'})
        t.valueOrEnd[uchar(c)] = true;
    for (char c: {'C', 'D', 'F', 'H', 'I', 'L', 'S', 'T', 'U', 'Z', 'd', 'i', 'l'})
        t.typed[uchar(c)] = true;
    for (char c: {'$', '#', 'N'})
        t.containerPrefix[uchar(c)] = true;
    const char fixed[] = {'Z', 'T', 'F', 'i', 'U', 'C', 'I', 'l', 'd', 'L', 'D'};
    const signed char sizes[] = {0, 0, 0, 1, 1, 1, 2, 4, 4, 8, 8};
    for (int i = 0; i < 11; ++i)
        t.fixedSize[uchar(fixed[i])] = sizes[i];
    return t;
}

inline constexpr MarkerTable kMarkers = makeMarkerTable();

inline bool isValueMarker(char c) { return kMarkers.valueOrEnd[uchar(c)] && c != ']' && c != '}'; }
inline bool isTypedElementMarker(char c) { return kMarkers.typed[uchar(c)]; }

// Narrows n UTF-16 units to bytes; false at the first unit that is not ASCII (out then
// holds partial data).
inline bool narrowAscii(const ushort* in, int n, char* out)
{
    int i = 0;
#ifdef __SSE2__
    const __m128i high = _mm_set1_epi16(short(0xFF80));
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16)
    {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 8));
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(_mm_or_si128(a, b), high), zero)) != 0xFFFF)
            return false;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(a, b));
    }
    for (; i + 8 <= n; i += 8)
    {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(a, high), zero)) != 0xFFFF)
            return false;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(a, a));
    }
#endif
    for (; i < n; ++i)
    {
        if (in[i] >= 0x80)
            return false;
        out[i] = char(in[i]);
    }
    return true;
}

// Widens n bytes to UTF-16 units; false at the first byte that is not ASCII.
inline bool widenAscii(const char* in, int n, ushort* out)
{
    int i = 0;
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16)
    {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        if (_mm_movemask_epi8(bytes) != 0)
            return false;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(bytes, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_unpackhi_epi8(bytes, zero));
    }
    for (; i + 8 <= n; i += 8)
    {
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i));
        if (_mm_movemask_epi8(bytes) != 0)
            return false;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(bytes, zero));
    }
#endif
    for (; i < n; ++i)
    {
        if (uchar(in[i]) >= 0x80)
            return false;
        out[i] = ushort(uchar(in[i]));
    }
    return true;
}

} // namespace WmUbjson

template<class Output>
class WmUbjsonWriter
{
public:
    // Output: a byte container with size(), resize() and data() (QByteArray). Bytes are
    // written straight into its storage, which grows ahead of them; the output holds
    // exactly the written bytes whenever no container is open, and once the writer is gone.
    explicit WmUbjsonWriter(Output* output): m_out(output) { WM_ASSERT(output); m_stack.append(Level()); }
    ~WmUbjsonWriter() { commit(); }

    WmUbjsonWriter(const WmUbjsonWriter&) = delete;
    WmUbjsonWriter& operator=(const WmUbjsonWriter&) = delete;

    void writeNull() { beginValue(WmUbjson::NullMarker, 0); endValue(); }
    void writeBool(bool value) { beginValue(value ? WmUbjson::TrueMarker : WmUbjson::FalseMarker, 0); endValue(); }
    void writeUInt8(quint8 value) { *beginValue(WmUbjson::UInt8Marker, 1) = char(value); endValue(); }
    void writeInt8(qint8 value) { *beginValue(WmUbjson::Int8Marker, 1) = char(value); endValue(); }
    void writeInt16(qint16 value) { qToBigEndian(value, beginValue(WmUbjson::Int16Marker, 2)); endValue(); }
    void writeInt32(qint32 value) { qToBigEndian(value, beginValue(WmUbjson::Int32Marker, 4)); endValue(); }
    void writeInt64(qint64 value) { qToBigEndian(value, beginValue(WmUbjson::Int64Marker, 8)); endValue(); }
    void writeChar(char value) { *beginValue(WmUbjson::CharMarker, 1) = value; endValue(); }

    void writeFloat(float value)
    {
        quint32 bits;
        std::memcpy(&bits, &value, sizeof(bits));
        qToBigEndian(bits, beginValue(WmUbjson::FloatMarker, 4));
        endValue();
    }

    void writeDouble(double value)
    {
        quint64 bits;
        std::memcpy(&bits, &value, sizeof(bits));
        qToBigEndian(bits, beginValue(WmUbjson::DoubleMarker, 8));
        endValue();
    }

    void writeUtf8String(const char* utf8, int size)
    {
        beginValue(WmUbjson::Utf8StringMarker, 0);
        writeSize(size);
        std::memcpy(take(size), utf8, size_t(size));
        endValue();
    }
    void writeUtf8String(const QByteArray& utf8) { writeUtf8String(utf8.constData(), utf8.size()); }

    void writeUtf8String(const QString& text)
    {
        const int size = text.size();
        // ASCII, the common case, is narrowed straight into the output; other text is
        // written again from its UTF-8 form.
        beginValue(WmUbjson::Utf8StringMarker, 0);
        const int sizeAt = m_size;
        writeSize(size);
        if (WmUbjson::narrowAscii(reinterpret_cast<const ushort*>(text.constData()), size, take(size)))
        {
            endValue();
            return;
        }
        const QByteArray utf8 = text.toUtf8();
        m_size = sizeAt;
        writeSize(utf8.size());
        std::memcpy(take(utf8.size()), utf8.constData(), size_t(utf8.size()));
        endValue();
    }

    // An id: a typed 'U' array of its 16 bytes (22 bytes in all).
    void writeUuidBytes(const char* bytes16)
    {
        char* p = beginValue(WmUbjson::ArrayStartMarker, 21);
        std::memcpy(p, "$U#U\x10", 5);
        std::memcpy(p + 5, bytes16, 16);
        endValue();
    }

    // A typed counted array of 'U': the bytes follow in one block.
    void writeBinaryData(const char* data, int size)
    {
        openContainer(WmUbjson::ArrayStartMarker, size, WmUbjson::UInt8Marker);
        std::memcpy(take(size), data, size_t(size));
        m_stack.last().remaining = 0;
        closeContainer(false);
    }
    void writeBinaryData(const QByteArray& data) { writeBinaryData(data.constData(), data.size()); }

    // count < 0: a plain array closed by writeArrayEnd; otherwise a counted one.
    void writeArrayStart(int count = -1) { openContainer(WmUbjson::ArrayStartMarker, count, 0); }
    void writeArrayEnd() { closeContainer(false); }
    void writeObjectStart(int count = -1) { openContainer(WmUbjson::ObjectStartMarker, count, 0); }
    void writeObjectEnd() { closeContainer(true); }
    // Typed counted containers: every value is of type `type` and written without marker.
    void writeTypedArrayStart(WmUbjson::Marker type, int count) { openContainer(WmUbjson::ArrayStartMarker, count, type); }

    void writeObjectKey(const QByteArray& utf8)
    {
        WM_ASSERT(m_stack.last().object);
        writeSize(utf8.size());
        std::memcpy(take(utf8.size()), utf8.constData(), size_t(utf8.size()));
    }

private:
    struct Level
    {
        int remaining = -1; // -1: plain (or root)
        char type = 0;      // typed container element type
        bool object = false;
    };

    // Room for n more bytes at the end of the written ones.
    Q_ALWAYS_INLINE char* take(int n)
    {
        if (n > m_capacity - m_size)
            grow(n);
        char* p = m_data + m_size;
        m_size += n;
        return p;
    }

    Q_NEVER_INLINE void grow(int n)
    {
        const qint64 wanted = std::max<qint64>({qint64(m_size) + n, qint64(m_capacity) * 2, 64});
        m_capacity = int(std::min<qint64>(wanted, std::numeric_limits<int>::max() - 64));
        WM_ASSERT(m_capacity >= m_size + n);
        m_out->resize(m_capacity);
        m_data = m_out->data();
        m_grownAhead = true;
    }

    // The output's size back to the written bytes; its storage keeps its room.
    void commit()
    {
        if (m_grownAhead)
            m_out->resize(m_size);
        m_grownAhead = false;
        m_capacity = m_size;
    }

    Q_ALWAYS_INLINE void writeSize(int size)
    {
        WM_ASSERT(size >= 0);
        if (size <= 255)
        {
            char* p = take(2);
            p[0] = WmUbjson::UInt8Marker;
            p[1] = char(size);
        }
        else if (size <= 32767)
        {
            char* p = take(3);
            p[0] = WmUbjson::Int16Marker;
            qToBigEndian(qint16(size), p + 1);
        }
        else
        {
            char* p = take(5);
            p[0] = WmUbjson::Int32Marker;
            qToBigEndian(qint32(size), p + 1);
        }
    }

    // Writes the marker (none inside a typed container) and returns room for the payload.
    Q_ALWAYS_INLINE char* beginValue(WmUbjson::Marker marker, int payload)
    {
        Level& top = m_stack.last();
        if (m_stack.size() == 1)
        {
            // A new root value: pick up whatever the owner appended meanwhile.
            m_size = m_out->size();
            m_capacity = m_size;
        }
        if (top.remaining >= 0)
        {
            WM_ASSERT(top.remaining > 0);
            --top.remaining;
        }
        if (top.type)
        {
            WM_ASSERT(top.type == marker);
            return take(payload);
        }
        char* p = take(1 + payload);
        *p = char(marker);
        return p + 1;
    }

    Q_ALWAYS_INLINE void endValue()
    {
        if (m_stack.size() == 1)
            commit();
    }

    Q_ALWAYS_INLINE void openContainer(WmUbjson::Marker start, int count, char type)
    {
        beginValue(start, 0);
        Level level;
        level.object = start == WmUbjson::ObjectStartMarker;
        if (type)
        {
            WM_ASSERT(count >= 0);
            char* p = take(2);
            p[0] = WmUbjson::ContainerTypeMarker;
            p[1] = type;
            level.type = type;
        }
        if (count >= 0)
        {
            *take(1) = WmUbjson::ContainerSizeMarker;
            writeSize(count);
            level.remaining = count;
        }
        m_stack.append(level);
    }

    Q_ALWAYS_INLINE void closeContainer(bool object)
    {
        WM_ASSERT(m_stack.size() > 1);
        const Level top = m_stack.last();
        WM_ASSERT(top.object == object);
        WM_ASSERT(top.remaining <= 0);
        m_stack.removeLast();
        if (top.remaining < 0)
            *take(1) = object ? WmUbjson::ObjectEndMarker : WmUbjson::ArrayEndMarker;
        endValue();
    }

    Output* m_out;
    char* m_data = nullptr;
    int m_size = 0;     // bytes written, the output's own ones included
    int m_capacity = 0; // bytes the output holds now
    bool m_grownAhead = false; // the output holds bytes not written yet
    QVarLengthArray<Level, 8> m_stack;
};

class WmUbjsonReaderBase
{
public:
    WmUbjsonReaderBase(const char* data, int size): m_data(data), m_size(size) { m_stack.append(Level()); }

    int pos() const { return m_pos; }
    int size() const { return m_size; }
    int bytesLeft() const { return m_size - m_pos; }
    const char* data() const { return m_data; }

    // The next marker, held for the next read; InvalidMarker at the end or on bad input.
    WmUbjson::Marker peekMarker();

    bool readNull();
    bool readBool(bool* value);
    bool readInt8(qint8* value);
    bool readUInt8(quint8* value);
    bool readInt16(qint16* value);
    bool readInt32(qint32* value);
    bool readInt64(qint64* value);
    bool readFloat(float* value);
    bool readDouble(double* value);
    bool readChar(char* value);
    bool readUtf8String(QByteArray* utf8);
    bool readUtf8String(QString* text);
    // A typed 'U' array; expectedSize >= 0 demands exactly that many bytes.
    bool readBinaryData(QByteArray* data, int expectedSize = -1);
    // The 16 bytes of an id, in its exact typed form.
    bool readUuidBytes(char* out16);

    // count gets the declared count (-1 for a plain container); type the element type or 0.
    bool readArrayStart(int* count = nullptr, char* type = nullptr);
    bool readArrayEnd();
    bool readObjectStart(int* count = nullptr);
    bool readObjectEnd();
    bool readObjectKey(QByteArray* utf8);

    // True when the next marker ends the innermost open container.
    bool atContainerEnd();
    bool skipValue();

private:
    struct Level
    {
        int remaining = -1; // -1: plain (or root)
        char type = 0;
        bool object = false;
        bool expectKey = false;
    };

    char nextMarker();
    char nextObjectMarker();
    char readRawMarker();
    bool readSize(int* size);
    bool take(int n, const char** out);
    bool readContainerStart(char start, int* count, char* type);
    bool openContainer(char start, int* count, char* type);
    bool openContainerSlow(char start, int* count, char* type);
    bool readContainerEnd(char end);
    bool readUuidBytesSlow(char* out16);
    bool skipValue(int depth);
    bool skipContainer(char start, int depth);
    void failToEnd() { m_pos = m_size; m_peeked = 0; m_hasPeeked = false; }

    // Open containers, the root at the bottom; never deeper than the limit, so no allocation.
    class LevelStack
    {
    public:
        int size() const { return m_count; }
        Level& last() { return m_levels[m_count - 1]; }
        const Level& last() const { return m_levels[m_count - 1]; }
        void append(const Level& level)
        {
            WM_ASSERT(m_count < kCapacity);
            m_levels[m_count++] = level;
        }
        void removeLast() { --m_count; }

    private:
        static constexpr int kCapacity = WmUbjson::kMaxDepth + 1;
        Level m_levels[kCapacity];
        int m_count = 0;
    };

    const char* m_data;
    int m_size;
    int m_pos = 0;
    char m_peeked = 0;
    bool m_hasPeeked = false;
    LevelStack m_stack;
};

// The paths every record read takes are inline; the rare ones live in the source.

Q_ALWAYS_INLINE char WmUbjsonReaderBase::readRawMarker()
{
    while (m_pos < m_size)
    {
        const char c = m_data[m_pos];
        if (c == WmUbjson::NoopMarker)
        {
            ++m_pos;
            continue;
        }
        if (!WmUbjson::kMarkers.valueOrEnd[uchar(c)])
            return WmUbjson::InvalidMarker;
        ++m_pos;
        return c;
    }
    return WmUbjson::InvalidMarker;
}

Q_ALWAYS_INLINE char WmUbjsonReaderBase::nextMarker()
{
    if (m_hasPeeked)
    {
        m_hasPeeked = false;
        return m_peeked;
    }
    Level& top = m_stack.last();
    if (top.object)
        return nextObjectMarker();
    if (top.remaining >= 0)
    {
        if (top.remaining == 0)
            return WmUbjson::ArrayEndMarker;
        --top.remaining;
        if (top.type)
            return top.type;
    }
    return readRawMarker();
}

Q_ALWAYS_INLINE WmUbjson::Marker WmUbjsonReaderBase::peekMarker()
{
    if (!m_hasPeeked)
    {
        m_peeked = nextMarker();
        m_hasPeeked = true;
    }
    return WmUbjson::Marker(m_peeked);
}

Q_ALWAYS_INLINE bool WmUbjsonReaderBase::take(int n, const char** out)
{
    if (n < 0 || n > m_size - m_pos)
    {
        failToEnd();
        return false;
    }
    *out = m_data + m_pos;
    m_pos += n;
    return true;
}

Q_ALWAYS_INLINE bool WmUbjsonReaderBase::readSize(int* size)
{
    if (m_pos >= m_size)
        return false;
    const char marker = m_data[m_pos++];
    const char* p = nullptr;
    qint64 value = -1;
    switch (marker)
    {
        case WmUbjson::UInt8Marker: if (!take(1, &p)) return false; value = quint8(*p); break;
        case WmUbjson::Int8Marker: if (!take(1, &p)) return false; value = qint8(*p); break;
        case WmUbjson::Int16Marker: if (!take(2, &p)) return false; value = qFromBigEndian<qint16>(p); break;
        case WmUbjson::Int32Marker: if (!take(4, &p)) return false; value = qFromBigEndian<qint32>(p); break;
        default: return false;
    }
    if (value < 0)
        return false;
    *size = int(value);
    return true;
}

Q_ALWAYS_INLINE bool WmUbjsonReaderBase::readBool(bool* value)
{
    const char m = nextMarker();
    if (m != WmUbjson::TrueMarker && m != WmUbjson::FalseMarker)
        return false;
    *value = m == WmUbjson::TrueMarker;
    return true;
}

Q_ALWAYS_INLINE bool WmUbjsonReaderBase::readInt32(qint32* value)
{
    const char* p = nullptr;
    if (nextMarker() != WmUbjson::Int32Marker || !take(4, &p))
        return false;
    *value = qFromBigEndian<qint32>(p);
    return true;
}

Q_ALWAYS_INLINE bool WmUbjsonReaderBase::readInt64(qint64* value)
{
    const char* p = nullptr;
    if (nextMarker() != WmUbjson::Int64Marker || !take(8, &p))
        return false;
    *value = qFromBigEndian<qint64>(p);
    return true;
}

Q_ALWAYS_INLINE bool WmUbjsonReaderBase::readUtf8String(QString* text)
{
    int size = 0;
    const char* p = nullptr;
    if (nextMarker() != WmUbjson::Utf8StringMarker || !readSize(&size) || !take(size, &p))
        return false;
    if (size == 0)
    {
        *text = QString();
        return true;
    }
    // ASCII, the common case, is widened in place; other text goes through the decoder.
    QString ascii(size, Qt::Uninitialized);
    if (WmUbjson::widenAscii(p, size, reinterpret_cast<ushort*>(ascii.data())))
        *text = std::move(ascii);
    else
        *text = QString::fromUtf8(p, size);
    return true;
}

Q_ALWAYS_INLINE bool WmUbjsonReaderBase::openContainer(char start, int* count, char* type)
{
    // The common case: a plain array or object within the depth limit.
    if (m_stack.size() <= WmUbjson::kMaxDepth && m_pos < m_size
        && !WmUbjson::kMarkers.containerPrefix[uchar(m_data[m_pos])])
    {
        Level level;
        level.object = start == WmUbjson::ObjectStartMarker;
        level.expectKey = level.object;
        m_stack.append(level);
        if (count)
            *count = -1;
        if (type)
            *type = 0;
        return true;
    }
    return openContainerSlow(start, count, type);
}

Q_ALWAYS_INLINE bool WmUbjsonReaderBase::readContainerStart(char start, int* count, char* type)
{
    if (nextMarker() != start)
        return false;
    return openContainer(start, count, type);
}

Q_ALWAYS_INLINE bool WmUbjsonReaderBase::readContainerEnd(char end)
{
    if (m_stack.size() <= 1 || m_stack.last().object != (end == WmUbjson::ObjectEndMarker))
        return false;
    if (nextMarker() != end)
        return false;
    m_stack.removeLast();
    return true;
}

Q_ALWAYS_INLINE bool WmUbjsonReaderBase::readArrayStart(int* count, char* type)
{
    return readContainerStart(WmUbjson::ArrayStartMarker, count, type);
}

Q_ALWAYS_INLINE bool WmUbjsonReaderBase::readArrayEnd() { return readContainerEnd(WmUbjson::ArrayEndMarker); }

Q_ALWAYS_INLINE bool WmUbjsonReaderBase::atContainerEnd()
{
    if (m_stack.size() <= 1)
        return false;
    return peekMarker() == (m_stack.last().object ? WmUbjson::ObjectEndMarker : WmUbjson::ArrayEndMarker);
}

Q_ALWAYS_INLINE bool WmUbjsonReaderBase::readUuidBytes(char* out16)
{
    if (nextMarker() != WmUbjson::ArrayStartMarker)
        return false;
    // The form every writer uses: "$U#U" 16, then the bytes.
    if (m_size - m_pos >= 21 && std::memcmp(m_data + m_pos, "$U#U\x10", 5) == 0)
    {
        std::memcpy(out16, m_data + m_pos + 5, 16);
        m_pos += 21;
        return true;
    }
    return readUuidBytesSlow(out16);
}

template<class Input>
class WmUbjsonReader: public WmUbjsonReaderBase
{
public:
    explicit WmUbjsonReader(const Input* input): WmUbjsonReaderBase(input->constData(), input->size()) {}
    WmUbjsonReader(const char* data, int size): WmUbjsonReaderBase(data, size) {}
};
