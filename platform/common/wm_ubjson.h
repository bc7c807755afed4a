// UBJSON writer and reader over a byte array, in the dialect that peers, the
// transaction log and update requests share: big-endian numbers, the marker chosen by
// the declared type, sizes in their smallest form, plain arrays for fields, counted
// arrays for lists and sets, typed 'U' arrays for byte arrays.
//
// A writer appends to a QByteArray it does not own; a reader walks a buffer it does
// not own, which must outlive it. Both are used by one thread for one document.
// The reader never trusts a declared count: it reserves nothing beyond what the
// remaining bytes can hold, stops following containers past kMaxDepth levels, and
// fails (returns false) on anything malformed or cut short.
#pragma once

#include "wm_assert.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QVarLengthArray>
#include <QtCore/QtEndian>

#include <cstring>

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

bool isValueMarker(char c);
bool isTypedElementMarker(char c);

} // namespace WmUbjson

template<class Output>
class WmUbjsonWriter
{
public:
    explicit WmUbjsonWriter(Output* output): m_out(output) { WM_ASSERT(output); m_stack.append(Level()); }

    void writeNull() { beginValue(WmUbjson::NullMarker); }
    void writeBool(bool value) { beginValue(value ? WmUbjson::TrueMarker : WmUbjson::FalseMarker); }
    void writeUInt8(quint8 value) { beginValue(WmUbjson::UInt8Marker); m_out->append(char(value)); }
    void writeInt8(qint8 value) { beginValue(WmUbjson::Int8Marker); m_out->append(char(value)); }
    void writeInt16(qint16 value) { beginValue(WmUbjson::Int16Marker); appendBigEndian(value); }
    void writeInt32(qint32 value) { beginValue(WmUbjson::Int32Marker); appendBigEndian(value); }
    void writeInt64(qint64 value) { beginValue(WmUbjson::Int64Marker); appendBigEndian(value); }
    void writeChar(char value) { beginValue(WmUbjson::CharMarker); m_out->append(value); }

    void writeFloat(float value)
    {
        beginValue(WmUbjson::FloatMarker);
        quint32 bits;
        std::memcpy(&bits, &value, sizeof(bits));
        appendBigEndian(bits);
    }

    void writeDouble(double value)
    {
        beginValue(WmUbjson::DoubleMarker);
        quint64 bits;
        std::memcpy(&bits, &value, sizeof(bits));
        appendBigEndian(bits);
    }

    void writeUtf8String(const QByteArray& utf8)
    {
        beginValue(WmUbjson::Utf8StringMarker);
        writeSize(utf8.size());
        m_out->append(utf8);
    }
    void writeUtf8String(const QString& text) { writeUtf8String(text.toUtf8()); }

    // A typed counted array of 'U': the bytes follow in one block.
    void writeBinaryData(const char* data, int size)
    {
        openContainer(WmUbjson::ArrayStartMarker, size, WmUbjson::UInt8Marker);
        m_out->append(data, size);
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
        m_out->append(utf8);
    }

private:
    struct Level
    {
        int remaining = -1; // -1: plain (or root)
        char type = 0;      // typed container element type
        bool object = false;
    };

    template<class T>
    void appendBigEndian(T value)
    {
        char buffer[sizeof(T)];
        qToBigEndian(value, buffer);
        m_out->append(buffer, int(sizeof(T)));
    }

    void writeSize(int size)
    {
        WM_ASSERT(size >= 0);
        if (size <= 255)
        {
            m_out->append(WmUbjson::UInt8Marker);
            m_out->append(char(size));
        }
        else if (size <= 32767)
        {
            m_out->append(WmUbjson::Int16Marker);
            appendBigEndian(qint16(size));
        }
        else
        {
            m_out->append(WmUbjson::Int32Marker);
            appendBigEndian(qint32(size));
        }
    }

    void beginValue(WmUbjson::Marker marker)
    {
        Level& top = m_stack.last();
        if (top.remaining >= 0)
        {
            WM_ASSERT(top.remaining > 0);
            --top.remaining;
        }
        if (top.type)
        {
            WM_ASSERT(top.type == marker);
            return;
        }
        m_out->append(char(marker));
    }

    void openContainer(WmUbjson::Marker start, int count, char type)
    {
        beginValue(start);
        Level level;
        level.object = start == WmUbjson::ObjectStartMarker;
        if (type)
        {
            WM_ASSERT(count >= 0);
            m_out->append(WmUbjson::ContainerTypeMarker);
            m_out->append(type);
            level.type = type;
        }
        if (count >= 0)
        {
            m_out->append(WmUbjson::ContainerSizeMarker);
            writeSize(count);
            level.remaining = count;
        }
        m_stack.append(level);
    }

    void closeContainer(bool object)
    {
        WM_ASSERT(m_stack.size() > 1);
        const Level top = m_stack.last();
        WM_ASSERT(top.object == object);
        WM_ASSERT(top.remaining <= 0);
        m_stack.removeLast();
        if (top.remaining < 0)
            m_out->append(object ? WmUbjson::ObjectEndMarker : WmUbjson::ArrayEndMarker);
    }

    Output* m_out;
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
    char readRawMarker();
    bool readSize(int* size);
    bool take(int n, const char** out);
    bool readContainerStart(char start, int* count, char* type);
    bool openContainer(char start, int* count, char* type);
    bool readContainerEnd(char end);
    bool skipValue(int depth);
    bool skipContainer(char start, int depth);
    void failToEnd() { m_pos = m_size; m_peeked = 0; m_hasPeeked = false; }

    const char* m_data;
    int m_size;
    int m_pos = 0;
    char m_peeked = 0;
    bool m_hasPeeked = false;
    QVarLengthArray<Level, 8> m_stack;
};

template<class Input>
class WmUbjsonReader: public WmUbjsonReaderBase
{
public:
    explicit WmUbjsonReader(const Input* input): WmUbjsonReaderBase(input->constData(), input->size()) {}
    WmUbjsonReader(const char* data, int size): WmUbjsonReaderBase(data, size) {}
};
