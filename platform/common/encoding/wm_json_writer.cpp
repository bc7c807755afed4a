/*
 * Appends compact JSON to the caller's byte array, one value per call, and works out the order in
 * which an object's members print. The scalar writers format into a small stack buffer or directly
 * into the enlarged output; writeValue walks a Qt value recursively and hands its leaves to them.
 * Commas and colons come from whoever writes the container, here writeValue and in the header
 * writeObject, since the writer keeps no nesting state. MemberList gathers an object's members and
 * memberOrder gives the sorted indices that writeObject follows.
 */
#include "wm_json_writer.h"

#include <QtCore/QLocale>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace {

char hexDigit(unsigned value) { return char(value < 10 ? '0' + value : 'a' + value - 10); }

bool isHighSurrogate(char16_t c) { return c >= 0xd800 && c < 0xdc00; }
bool isLowSurrogate(char16_t c) { return c >= 0xdc00 && c < 0xe000; }

// Room for the worst case of one UTF-16 unit: "\uXXXX".
constexpr int kMaxBytesPerUnit = 6;

} // namespace

void WmJsonWriter::writeInt(qint64 value)
{
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
    // room. It writes no terminator; the length comes from the returned pointer.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    writeRaw(buffer, int(result.ptr - buffer));
}

void WmJsonWriter::writeQuotedInt(qint64 value)
{
    char buffer[24];
    buffer[0] = '"';
    // One byte is kept free at each end for the quotes: 20 characters and two quotes need 22 of
    // the 24.
    char* end = std::to_chars(buffer + 1, buffer + sizeof(buffer) - 1, value).ptr;
    *end++ = '"';
    writeRaw(buffer, int(end - buffer));
}

void WmJsonWriter::writeQuotedUInt(quint64 value)
{
    char buffer[24];
    buffer[0] = '"';
    char* end = std::to_chars(buffer + 1, buffer + sizeof(buffer) - 1, value).ptr;
    *end++ = '"';
    writeRaw(buffer, int(end - buffer));
}

void WmJsonWriter::writeDouble(double value)
{
    if (!std::isfinite(value))
    {
        writeNull();
        return;
    }
    const double magnitude = std::abs(value);
    const bool integral = std::trunc(magnitude) == magnitude;
    // Up to 2^53 an integral double is exactly its integer, and its shortest digits are
    // all of them (negative zero prints as 0, as Qt's does).
    if (integral && magnitude <= 9007199254740992.0)
    {
        // Exact, because the range check above keeps the value well inside qint64.
        writeInt(qint64(value));
        return;
    }
    // Qt's rule: integral values that fit an unsigned 64-bit integer in fixed notation,
    // the rest in its shortest general form.
    const char format = integral && magnitude < 18446744073709551616.0 ? 'f' : 'g';
    // With 'f' 1e17 prints as 100000000000000000; 1e20 lies beyond 2^64 and prints as 1e+20 with
    // 'g'.
    const QByteArray text = QByteArray::number(value, format, QLocale::FloatingPointShortest);
    writeRaw(text.constData(), text.size());
}

// Enlarges the output once for the worst case, fills it through a raw pointer and cuts off the
// rest at the end, so the loop needs no room checks.
void WmJsonWriter::writeString(const QString& text)
{
    const int size = text.size();
    const int start = m_out->size();
    m_out->resize(start + 2 + size * kMaxBytesPerUnit);
    // Taken only after the resize, which may move the buffer.
    char* const begin = m_out->data() + start;
    char* out = begin;
    *out++ = '"';
    const char16_t* src = reinterpret_cast<const char16_t*>(text.utf16());
    const char16_t* const end = src + size;
    while (src != end)
    {
        const char16_t u = *src++;
        if (u < 0x80)
        {
            // Printable ASCII is the common case and is copied as it is; 0x7f also passes, as JSON
            // does not require it to be escaped.
            if (u >= 0x20 && u != '"' && u != '\\')
            {
                *out++ = char(u);
                continue;
            }
            *out++ = '\\';
            switch (u)
            {
                case '"': *out++ = '"'; break;
                case '\\': *out++ = '\\'; break;
                case 0x08: *out++ = 'b'; break;
                case 0x0c: *out++ = 'f'; break;
                case 0x0a: *out++ = 'n'; break;
                case 0x0d: *out++ = 'r'; break;
                case 0x09: *out++ = 't'; break;
                default:
                    *out++ = 'u';
                    *out++ = '0';
                    *out++ = '0';
                    *out++ = hexDigit(u >> 4);
                    *out++ = hexDigit(u & 0xf);
                    break;
            }
            continue;
        }
        // Two bytes of UTF-8: U+00E9 becomes c3 a9.
        if (u < 0x800)
        {
            *out++ = char(0xc0 | (u >> 6));
            *out++ = char(0x80 | (u & 0x3f));
            continue;
        }
        // Three bytes of UTF-8: U+20AC becomes e2 82 ac. Surrogates are kept out, as they stand
        // for a character only in pairs.
        if (!isHighSurrogate(u) && !isLowSurrogate(u))
        {
            *out++ = char(0xe0 | (u >> 12));
            *out++ = char(0x80 | ((u >> 6) & 0x3f));
            *out++ = char(0x80 | (u & 0x3f));
            continue;
        }
        // The end is tested before the next unit is looked at, so a high surrogate in last place
        // falls to the escape below.
        if (isHighSurrogate(u) && src != end && isLowSurrogate(*src))
        {
            // Takes the low half as well. For d83d de00 the sum is 0x10000 + 0xf400 + 0x200 =
            // 0x1f600, written as f0 9f 98 80.
            const char32_t c = 0x10000 + ((char32_t(u) - 0xd800) << 10) + (char32_t(*src++) - 0xdc00);
            *out++ = char(0xf0 | (c >> 18));
            *out++ = char(0x80 | ((c >> 12) & 0x3f));
            *out++ = char(0x80 | ((c >> 6) & 0x3f));
            *out++ = char(0x80 | (c & 0x3f));
            continue;
        }
        // A surrogate without its partner has no UTF-8 form: Qt writes it as an escape
        // and goes on with the unit after it.
        *out++ = '\\';
        *out++ = 'u';
        *out++ = hexDigit((u >> 12) & 0xf);
        *out++ = hexDigit((u >> 8) & 0xf);
        *out++ = hexDigit((u >> 4) & 0xf);
        *out++ = hexDigit(u & 0xf);
    }
    *out++ = '"';
    // Drops the unused part of the worst-case room, whose bytes were never set.
    m_out->resize(start + int(out - begin));
}

void WmJsonWriter::writePlainString(const char* text)
{
    writeChar('"');
    writeRaw(text, int(std::strlen(text)));
    writeChar('"');
}

void WmJsonWriter::writeBase64(const QByteArray& bytes)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const int size = bytes.size();
    const int start = m_out->size();
    // The exact final size, so nothing is trimmed later: two quotes plus four letters for each
    // started group of three bytes. Four bytes give 2 + 2 * 4 = 10.
    m_out->resize(start + 2 + (size + 2) / 3 * 4);
    char* out = m_out->data() + start;
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.constData());
    *out++ = '"';
    int i = 0;
    for (; i + 3 <= size; i += 3)
    {
        // Three bytes form 24 bits, read off as four 6-bit indices: "Man" is 0x4d616e and gives
        // TWFu.
        const unsigned chunk = unsigned(in[i]) << 16 | unsigned(in[i + 1]) << 8 | in[i + 2];
        *out++ = kAlphabet[chunk >> 18];
        *out++ = kAlphabet[(chunk >> 12) & 0x3f];
        *out++ = kAlphabet[(chunk >> 6) & 0x3f];
        *out++ = kAlphabet[chunk & 0x3f];
    }
    // One or two bytes are left over. Missing bits count as zero and '=' fills the group: "M"
    // gives TQ== and "Ma" gives TWE=.
    if (i < size)
    {
        const bool two = i + 1 < size;
        const unsigned chunk = unsigned(in[i]) << 16 | (two ? unsigned(in[i + 1]) << 8 : 0u);
        *out++ = kAlphabet[chunk >> 18];
        *out++ = kAlphabet[(chunk >> 12) & 0x3f];
        *out++ = two ? kAlphabet[(chunk >> 6) & 0x3f] : '=';
        *out++ = '=';
    }
    *out++ = '"';
}

void WmJsonWriter::writeUuid(const WmUuid& id)
{
    // For a 16-byte id the text fills this exactly: 32 digits, 4 hyphens, 2 braces and 2 quotes.
    char text[40];
    char* out = text;
    *out++ = '"';
    *out++ = '{';
    const uint8_t* bytes = id.data();
    for (int i = 0; i < WmUuid::kSize; ++i)
    {
        // Hyphens before these bytes group the digits as 8-4-4-4-12.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            *out++ = '-';
        *out++ = hexDigit(bytes[i] >> 4);
        *out++ = hexDigit(bytes[i] & 0xf);
    }
    *out++ = '}';
    *out++ = '"';
    writeRaw(text, int(out - text));
}

// Recurses once per nesting level of the value.
void WmJsonWriter::writeValue(const QJsonValue& value)
{
    switch (value.type())
    {
        case QJsonValue::Bool:
            writeBool(value.toBool());
            return;
        case QJsonValue::Double:
            writeDouble(value.toDouble());
            return;
        case QJsonValue::String:
            writeString(value.toString());
            return;
        case QJsonValue::Array:
        {
            const QJsonArray array = value.toArray();
            writeChar('[');
            for (int i = 0; i < array.size(); ++i)
            {
                if (i > 0)
                    writeChar(',');
                writeValue(array.at(i));
            }
            writeChar(']');
            return;
        }
        case QJsonValue::Object:
        {
            // A QJsonObject iterates in its printing order already.
            const QJsonObject object = value.toObject();
            writeChar('{');
            for (auto it = object.constBegin(); it != object.constEnd(); ++it)
            {
                if (it != object.constBegin())
                    writeChar(',');
                writeString(it.key());
                writeChar(':');
                writeValue(it.value());
            }
            writeChar('}');
            return;
        }
        case QJsonValue::Null:
        case QJsonValue::Undefined:
            writeNull();
            return;
    }
}

namespace WmJsonText {

// Copies carry only pointers to the name and the field, so the record must stay alive until the
// object has been written.
void MemberList::push(const Member& member)
{
    if (m_size < kInline)
    {
        m_inline[m_size++] = member;
        return;
    }
    // The 49th member moves the list to the heap: the 48 inline ones are copied first, so that
    // data(), which switches to the vector once the size passes kInline, still sees every member
    // in declaration order.
    if (m_size == kInline)
        m_heap.assign(m_inline, m_inline + kInline);
    m_heap.push_back(member);
    ++m_size;
}

// Sorts indices rather than members, so writeObject can keep the result and apply it to later
// records of the same shape.
std::vector<int> memberOrder(const Member* members, int count)
{
    std::vector<int> order(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        order[size_t(i)] = i;
    // Member names are ASCII identifiers: byte order is Qt's key order.
    std::stable_sort(order.begin(), order.end(),
        [members](int a, int b) { return std::strcmp(members[a].name, members[b].name) < 0; });
    std::vector<int> kept;
    kept.reserve(order.size());
    for (size_t i = 0; i < order.size(); ++i)
    {
        // The stable sort leaves equal names in declaration order, so the last of a run is the
        // last declared. Names b, a, b sort to 1, 0, 2 and leave 1, 2.
        const bool laterTwin = i + 1 < order.size() && std::strcmp(members[order[i]].name, members[order[i + 1]].name) == 0;
        if (!laterTwin)
            kept.push_back(order[i]);
    }
    return kept;
}

} // namespace WmJsonText
