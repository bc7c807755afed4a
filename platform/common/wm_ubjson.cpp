/*
 * Pull reader for UBJSON over a byte buffer. `nextMarker` gives the typed reads their marker,
 * either taken from the data or supplied from the innermost `Level` where the format leaves it
 * out: object keys, elements of typed containers and ends of counted ones. The read then checks
 * the marker and fetches its payload with `take`. Reads must follow document order, and a failed
 * read may already have consumed its marker, so a caller unsure of the type calls `peekMarker`
 * first.
 */
#include "wm_ubjson.h"

namespace WmUbjson {
namespace {

struct MarkerTable
{
    // `value` holds the markers that can start a value, `typed` those a container may declare for
    // all its elements. `[` and `{` are only in the first, so `openContainer` refuses a container
    // as declared type.
    bool value[256] = {};
    bool typed[256] = {};
    signed char fixedSize[256]; // payload bytes of fixed-size types, -1 otherwise

    MarkerTable()
    {
        for (int i = 0; i < 256; ++i)
            fixedSize[i] = -1;
        for (char c: {'[', '{', 'Z', 'T', 'F', 'i', 'U', 'I', 'l', 'L', 'd', 'D', 'C', 'S', 'H'})
            value[uchar(c)] = true;
        for (char c: {'C', 'D', 'F', 'H', 'I', 'L', 'S', 'T', 'U', 'Z', 'd', 'i', 'l'})
            typed[uchar(c)] = true;
        const struct { char marker; signed char size; } sizes[] = {
            {'Z', 0}, {'T', 0}, {'F', 0}, {'i', 1}, {'U', 1}, {'C', 1},
            {'I', 2}, {'l', 4}, {'d', 4}, {'L', 8}, {'D', 8}};
        for (const auto& s: sizes)
            fixedSize[uchar(s.marker)] = s.size;
    }
};

const MarkerTable& table()
{
    static const MarkerTable instance;
    return instance;
}

} // namespace

bool isValueMarker(char c) { return table().value[uchar(c)]; }
bool isTypedElementMarker(char c) { return table().typed[uchar(c)]; }

} // namespace WmUbjson

using namespace WmUbjson;

char WmUbjsonReaderBase::readRawMarker()
{
    while (m_pos < m_size && m_data[m_pos] == NoopMarker)
        ++m_pos;
    if (m_pos >= m_size)
        return InvalidMarker;
    // An unrecognised byte is not consumed. End markers pass although they are not values, because
    // plain containers close with them.
    const char c = m_data[m_pos];
    if (!isValueMarker(c) && c != ArrayEndMarker && c != ObjectEndMarker)
        return InvalidMarker;
    ++m_pos;
    return c;
}

char WmUbjsonReaderBase::nextMarker()
{
    // A peeked marker has already changed the level's `remaining` and `expectKey`, so it is handed
    // out without touching them again.
    if (m_hasPeeked)
    {
        m_hasPeeked = false;
        return m_peeked;
    }
    Level& top = m_stack.last();
    if (top.object && top.expectKey)
    {
        // In a counted object `remaining` counts pairs, and one is used up at the key. At 0 the
        // end marker is supplied, as no `}` byte follows the last pair.
        if (top.remaining >= 0)
        {
            if (top.remaining == 0)
                return ObjectEndMarker;
            --top.remaining;
            top.expectKey = false;
            return Utf8StringMarker;
        }
        while (m_pos < m_size && m_data[m_pos] == NoopMarker)
            ++m_pos;
        if (m_pos >= m_size)
            return InvalidMarker;
        if (m_data[m_pos] == ObjectEndMarker)
        {
            ++m_pos;
            return ObjectEndMarker;
        }
        top.expectKey = false; // the key's size follows; no 'S' on keys
        return Utf8StringMarker;
    }
    if (top.object)
    {
        top.expectKey = true; // a value: its unit was used up by the key
        return top.type ? top.type : readRawMarker();
    }
    // A counted array has no `]` byte either; `remaining` drops by one per element. With type `U`
    // and count 3, three calls answer `U` without reading a byte and the fourth answers `]`.
    if (top.remaining >= 0)
    {
        if (top.remaining == 0)
            return ArrayEndMarker;
        --top.remaining;
        if (top.type)
            return top.type;
    }
    return readRawMarker();
}

WmUbjson::Marker WmUbjsonReaderBase::peekMarker()
{
    if (!m_hasPeeked)
    {
        m_peeked = nextMarker();
        m_hasPeeked = true;
    }
    return Marker(m_peeked);
}

bool WmUbjsonReaderBase::take(int n, const char** out)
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

bool WmUbjsonReaderBase::readSize(int* size)
{
    if (m_pos >= m_size)
        return false;
    // The size marker is read directly, not by `nextMarker`, because it is no element and must not
    // use up a unit of `remaining`. The bytes `I` 0x01 0x2C give 1 * 256 + 44 = 300. Int64 sizes
    // are refused, so the value fits an int.
    const char marker = m_data[m_pos++];
    const char* p = nullptr;
    qint64 value = -1;
    switch (marker)
    {
        case Int8Marker: if (!take(1, &p)) return false; value = qint8(*p); break;
        case UInt8Marker: if (!take(1, &p)) return false; value = quint8(*p); break;
        case Int16Marker: if (!take(2, &p)) return false; value = qFromBigEndian<qint16>(p); break;
        case Int32Marker: if (!take(4, &p)) return false; value = qFromBigEndian<qint32>(p); break;
        default: return false;
    }
    if (value < 0)
        return false;
    *size = int(value);
    return true;
}

bool WmUbjsonReaderBase::readNull() { return nextMarker() == NullMarker; }

bool WmUbjsonReaderBase::readBool(bool* value)
{
    const char m = nextMarker();
    if (m != TrueMarker && m != FalseMarker)
        return false;
    *value = m == TrueMarker;
    return true;
}

// Generates one reader per fixed-size type. `nextMarker` must run before `take`, which the order
// of the `||` guarantees; sizeof(Type) is also the payload length.
#define WM_READ_FIXED(Name, Type, MarkerValue, Convert) \
    bool WmUbjsonReaderBase::Name(Type* value) \
    { \
        const char* p = nullptr; \
        if (nextMarker() != MarkerValue || !take(int(sizeof(Type)), &p)) \
            return false; \
        *value = Convert; \
        return true; \
    }

WM_READ_FIXED(readInt8, qint8, Int8Marker, qint8(*p))
WM_READ_FIXED(readUInt8, quint8, UInt8Marker, quint8(*p))
WM_READ_FIXED(readChar, char, CharMarker, *p)
WM_READ_FIXED(readInt16, qint16, Int16Marker, qFromBigEndian<qint16>(p))
WM_READ_FIXED(readInt32, qint32, Int32Marker, qFromBigEndian<qint32>(p))
WM_READ_FIXED(readInt64, qint64, Int64Marker, qFromBigEndian<qint64>(p))
#undef WM_READ_FIXED

bool WmUbjsonReaderBase::readFloat(float* value)
{
    const char* p = nullptr;
    if (nextMarker() != FloatMarker || !take(4, &p))
        return false;
    const quint32 bits = qFromBigEndian<quint32>(p);
    std::memcpy(value, &bits, sizeof(bits));
    return true;
}

bool WmUbjsonReaderBase::readDouble(double* value)
{
    const char* p = nullptr;
    if (nextMarker() != DoubleMarker || !take(8, &p))
        return false;
    const quint64 bits = qFromBigEndian<quint64>(p);
    std::memcpy(value, &bits, sizeof(bits));
    return true;
}

bool WmUbjsonReaderBase::readUtf8String(QByteArray* utf8)
{
    int size = 0;
    const char* p = nullptr;
    // Keys arrive here too: `nextMarker` supplies the string marker for them, and length and bytes
    // follow as for a string value.
    if (nextMarker() != Utf8StringMarker || !readSize(&size) || !take(size, &p))
        return false;
    *utf8 = QByteArray(p, size);
    return true;
}

bool WmUbjsonReaderBase::readUtf8String(QString* text)
{
    int size = 0;
    const char* p = nullptr;
    if (nextMarker() != Utf8StringMarker || !readSize(&size) || !take(size, &p))
        return false;
    *text = QString::fromUtf8(p, size);
    return true;
}

bool WmUbjsonReaderBase::readObjectKey(QByteArray* utf8)
{
    return readUtf8String(utf8);
}

bool WmUbjsonReaderBase::openContainer(char start, int* count, char* type)
{
    // The bottom level stands for the space outside any container, so up to kMaxDepth containers
    // can be open at once.
    if (m_stack.size() > kMaxDepth)
    {
        failToEnd();
        return false;
    }
    Level level;
    level.object = start == ObjectStartMarker;
    level.expectKey = level.object;
    while (m_pos < m_size && m_data[m_pos] == NoopMarker)
        ++m_pos;
    if (m_pos < m_size && m_data[m_pos] == ContainerTypeMarker)
    {
        ++m_pos;
        // Two more bytes are needed, the type and `#`: a declared type is accepted only with a
        // count, so a set `type` implies a `remaining` of at least 0.
        if (m_pos + 1 >= m_size)
            return false;
        level.type = m_data[m_pos++];
        if (!isTypedElementMarker(level.type) || m_data[m_pos++] != ContainerSizeMarker)
            return false;
        if (!readSize(&level.remaining))
            return false;
    }
    else if (m_pos < m_size && m_data[m_pos] == ContainerSizeMarker)
    {
        ++m_pos;
        if (!readSize(&level.remaining))
            return false;
    }
    // Otherwise a plain container: its first marker is found by the next read.
    m_stack.append(level);
    if (count)
        *count = level.remaining;
    if (type)
        *type = level.type;
    return true;
}

bool WmUbjsonReaderBase::readContainerStart(char start, int* count, char* type)
{
    if (nextMarker() != start)
        return false;
    return openContainer(start, count, type);
}

bool WmUbjsonReaderBase::readContainerEnd(char end)
{
    // The bottom level stays on the stack. Unread elements make `nextMarker` answer something
    // other than the end marker, so the caller must read or skip them first.
    if (m_stack.size() <= 1 || m_stack.last().object != (end == ObjectEndMarker))
        return false;
    if (nextMarker() != end)
        return false;
    m_stack.removeLast();
    return true;
}

bool WmUbjsonReaderBase::readArrayStart(int* count, char* type) { return readContainerStart(ArrayStartMarker, count, type); }
bool WmUbjsonReaderBase::readArrayEnd() { return readContainerEnd(ArrayEndMarker); }
bool WmUbjsonReaderBase::readObjectStart(int* count) { return readContainerStart(ObjectStartMarker, count, nullptr); }
bool WmUbjsonReaderBase::readObjectEnd() { return readContainerEnd(ObjectEndMarker); }

bool WmUbjsonReaderBase::atContainerEnd()
{
    if (m_stack.size() <= 1)
        return false;
    return peekMarker() == (m_stack.last().object ? ObjectEndMarker : ArrayEndMarker);
}

bool WmUbjsonReaderBase::readBinaryData(QByteArray* data, int expectedSize)
{
    int count = 0;
    char type = 0;
    if (!readArrayStart(&count, &type))
        return false;
    // A negative expectedSize accepts any length. An untyped array of uint8 values is refused,
    // since its payload has a marker before each byte.
    if (type != UInt8Marker || (expectedSize >= 0 && count != expectedSize))
        return false;
    const char* p = nullptr;
    if (!take(count, &p))
        return false;
    *data = QByteArray(p, count);
    // The bytes were taken without `nextMarker`, so the level is told that no elements remain;
    // otherwise readArrayEnd would get `U` for a non-empty array.
    m_stack.last().remaining = 0;
    return readArrayEnd();
}

bool WmUbjsonReaderBase::readUuidBytes(char* out16)
{
    int count = 0;
    char type = 0;
    if (!readArrayStart(&count, &type) || type != UInt8Marker || count != 16)
        return false;
    const char* p = nullptr;
    if (!take(16, &p))
        return false;
    std::memcpy(out16, p, 16);
    m_stack.last().remaining = 0;
    return readArrayEnd();
}

bool WmUbjsonReaderBase::skipValue()
{
    return skipValue(0);
}

bool WmUbjsonReaderBase::skipValue(int depth)
{
    // At a container end the marker is `]` or `}`, which has no fixed size and no case below, so
    // the skip fails.
    const char marker = nextMarker();
    const int fixed = WmUbjson::table().fixedSize[uchar(marker)];
    const char* p = nullptr;
    if (fixed >= 0)
        return take(fixed, &p);
    switch (marker)
    {
        case Utf8StringMarker:
        case BigNumberMarker:
        {
            int size = 0;
            return readSize(&size) && take(size, &p);
        }
        case ArrayStartMarker:
        case ObjectStartMarker:
            return skipContainer(marker, depth + 1);
        default:
            return false;
    }
}

bool WmUbjsonReaderBase::skipContainer(char start, int depth)
{
    int count = 0;
    char type = 0;
    if (depth > kMaxDepth || !openContainer(start, &count, &type))
        return false;
    const bool object = start == ObjectStartMarker;
    const int fixed = type ? WmUbjson::table().fixedSize[uchar(type)] : -1;
    if (fixed >= 0 && !object)
    {
        // Fixed-size elements are passed over in one step, whatever the count claims.
        const char* p = nullptr;
        // The product is formed in 64 bits: 600000000 doubles make 4800000000 bytes, more than an
        // int holds, and must be refused before count * fixed is computed as int. For `Z` the
        // product is 0, so even a large count takes no bytes.
        if (qint64(count) * fixed > bytesLeft())
        {
            failToEnd();
            return false;
        }
        if (!take(count * fixed, &p))
            return false;
        m_stack.last().remaining = 0;
    }
    // For arrays of a declared fixed-size type this ends at once. Truncated data also ends it,
    // because the key or value read then fails.
    while (!atContainerEnd())
    {
        if (object)
        {
            QByteArray key;
            if (!readObjectKey(&key))
                return false;
        }
        if (!skipValue(depth))
            return false;
    }
    return readContainerEnd(object ? ObjectEndMarker : ArrayEndMarker);
}
