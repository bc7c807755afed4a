/*
 * Pulls typed values out of a UBJSON buffer, with a stack of levels that tracks the open
 * containers. Each reader asks for the next marker, checks it and then takes the payload; inside
 * an object, nextObjectMarker alternates between key and value. Containers may state an element
 * type and a count up front, in which case markers are supplied from the level instead of the
 * data. The skip functions walk unwanted values by the same rules, so the position and the stack
 * stay in step.
 */
#include "wm_ubjson.h"

using namespace WmUbjson;

char WmUbjsonReaderBase::nextObjectMarker()
{
    Level& top = m_stack.last();
    if (!top.expectKey)
    {
        top.expectKey = true; // a value: its unit was used up by the key
        // In a typed container the values carry no marker of their own, so the declared type
        // stands in for it.
        return top.type ? top.type : readRawMarker();
    }
    // A stated count replaces the closing brace: the end marker is answered from the count, with
    // no byte read. Each key uses up one unit, which covers its value too.
    if (top.remaining >= 0)
    {
        if (top.remaining == 0)
            return ObjectEndMarker;
        --top.remaining;
        top.expectKey = false;
        // Keys have no marker in the data; answering the string marker lets readUtf8String read
        // them like any other string.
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

bool WmUbjsonReaderBase::readNull() { return nextMarker() == NullMarker; }

// The payload is taken only after the marker matches, and the target is written only once the
// bytes are there. UBJSON numbers are big-endian, hence the conversion for the wider types.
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
#undef WM_READ_FIXED

bool WmUbjsonReaderBase::readFloat(float* value)
{
    const char* p = nullptr;
    if (nextMarker() != FloatMarker || !take(4, &p))
        return false;
    // The bits are put in host order as an integer, then copied, since reading them through a
    // float pointer would break the aliasing rules.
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
    // The order matters: marker, then length, then that many bytes. The result is a copy and does
    // not depend on the input buffer.
    if (nextMarker() != Utf8StringMarker || !readSize(&size) || !take(size, &p))
        return false;
    *utf8 = QByteArray(p, size);
    return true;
}

bool WmUbjsonReaderBase::readObjectKey(QByteArray* utf8)
{
    return readUtf8String(utf8);
}

// Runs after the opening bracket has been read and parses the optional header, "$" type "#" count
// or just "#" count. The level is pushed only when the header is complete, so a failure here
// leaves the stack as it was.
bool WmUbjsonReaderBase::openContainerSlow(char start, int* count, char* type)
{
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
        // Two bytes must remain, the type and the '#', because both are read below without another
        // check.
        if (m_pos + 1 >= m_size)
            return false;
        level.type = m_data[m_pos++];
        // A type without a count is refused. In "[$U#i" followed by the byte 3, type becomes 'U'
        // and remaining 3.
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

bool WmUbjsonReaderBase::readObjectStart(int* count) { return readContainerStart(ObjectStartMarker, count, nullptr); }
bool WmUbjsonReaderBase::readObjectEnd() { return readContainerEnd(ObjectEndMarker); }

bool WmUbjsonReaderBase::readBinaryData(QByteArray* data, int expectedSize)
{
    int count = 0;
    char type = 0;
    if (!readArrayStart(&count, &type))
        return false;
    // Only arrays typed as uint8 qualify, and these always come with a count. A negative
    // expectedSize accepts any length.
    if (type != UInt8Marker || (expectedSize >= 0 && count != expectedSize))
        return false;
    const char* p = nullptr;
    if (!take(count, &p))
        return false;
    *data = QByteArray(p, count);
    // The elements were taken as one block, past the per-element counting, so the level is marked
    // as used up before the array is closed.
    m_stack.last().remaining = 0;
    return readArrayEnd();
}

bool WmUbjsonReaderBase::readUuidBytesSlow(char* out16)
{
    // The '[' is read; any accepted size form and no-ops before '$' remain possible.
    int count = 0;
    char type = 0;
    if (!openContainer(ArrayStartMarker, &count, &type) || type != UInt8Marker || count != 16)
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
    const char marker = nextMarker();
    // A negative entry means that the marker alone does not tell the payload size; the switch
    // handles those.
    const int fixed = kMarkers.fixedSize[uchar(marker)];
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
    // The limit also bounds the recursion between skipValue and skipContainer, so deeply nested
    // input cannot exhaust the call stack.
    if (depth > kMaxDepth || !openContainer(start, &count, &type))
        return false;
    const bool object = start == ObjectStartMarker;
    const int fixed = type ? kMarkers.fixedSize[uchar(type)] : -1;
    // Objects are left out because their keys, of varying length, lie between the values.
    if (fixed >= 0 && !object)
    {
        // Fixed-size elements are passed over in one step, whatever the count claims.
        const char* p = nullptr;
        // Multiplied in 64 bits: 2000000000 elements of 8 bytes would overflow an int. The int
        // product below is reached only when it fits the bytes left.
        if (qint64(count) * fixed > bytesLeft())
        {
            failToEnd();
            return false;
        }
        if (!take(count * fixed, &p))
            return false;
        m_stack.last().remaining = 0;
    }
    while (!atContainerEnd())
    {
        if (object)
        {
            // The key is discarded, but reading it moves the level on to its value.
            QByteArray key;
            if (!readObjectKey(&key))
                return false;
        }
        if (!skipValue(depth))
            return false;
    }
    return readContainerEnd(object ? ObjectEndMarker : ArrayEndMarker);
}
