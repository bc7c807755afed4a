/*
 * Converts identifiers between raw bytes, QUuid and text, with the 16 bytes in m_bytes as the form
 * the others are derived from. Text comes in through fromStringSafe, and toByteArray builds the
 * text that the other string forms reuse. Input of the wrong length or shape ends as the null id.
 */
#include "wm_uuid.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QHash>
#include <QtCore/QtEndian>

WmUuid::WmUuid(const QUuid& uuid)
{
    const QByteArray bytes = uuid.toRfc4122();
    std::memcpy(m_bytes.data(), bytes.constData(), kSize);
}

WmUuid WmUuid::createUuid()
{
    return WmUuid(QUuid::createUuid());
}

WmUuid WmUuid::fromRfc4122(const QByteArray& bytes)
{
    if (bytes.size() != kSize)
        return WmUuid();
    return fromRfc4122(bytes.constData());
}

namespace {

int hexValue(QChar c)
{
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return -1;
}

} // namespace

// Only *ok tells a parsed all-zero id from a failed parse, since both return the null id; it stays
// false until the whole text has passed.
WmUuid WmUuid::fromStringSafe(const QString& text, bool* ok)
{
    if (ok)
        *ok = false;
    QStringRef body(&text);
    // Braces are dropped only as a pair, so a lone one before a full id leaves 37 characters and
    // fails the length check.
    if (body.startsWith(QLatin1Char('{')) && body.endsWith(QLatin1Char('}')))
        body = body.mid(1, body.size() - 2);
    if (body.size() != 36)
        return WmUuid();
    WmUuid id;
    int byte = 0;
    for (int i = 0; i < 36; ++i)
    {
        if (i == 8 || i == 13 || i == 18 || i == 23)
        {
            if (body.at(i) != QLatin1Char('-'))
                return WmUuid();
            continue;
        }
        // Each group between hyphens has an even number of digits, so the pair read here never
        // spans a hyphen or runs past index 35. "a1" gives 10 << 4 | 1 = 161.
        const int high = hexValue(body.at(i));
        const int low = hexValue(body.at(++i));
        if (high < 0 || low < 0)
            return WmUuid();
        id.m_bytes[byte++] = uint8_t(high << 4 | low);
    }
    if (ok)
        *ok = true;
    return id;
}

WmUuid WmUuid::fromString(const QString& text)
{
    return fromStringSafe(text, nullptr);
}

WmUuid WmUuid::fromArbitraryData(const QByteArray& data)
{
    // An MD5 digest is 16 bytes, so the length check passes. No version or variant bits are set in
    // it.
    return fromRfc4122(QCryptographicHash::hash(data, QCryptographicHash::Md5));
}

bool WmUuid::isNull() const
{
    static const std::array<uint8_t, kSize> kZero{};
    return m_bytes == kZero;
}

QByteArray WmUuid::toRfc4122() const
{
    return QByteArray(reinterpret_cast<const char*>(m_bytes.data()), kSize);
}

QUuid WmUuid::toQUuid() const
{
    // Read in place as QUuid::fromRfc4122 reads its bytes: the ordered maps keyed by ids in
    // Qt's order convert both sides of every comparison, and a copy allocated each time.
    const uchar* const d = m_bytes.data();
    return QUuid(qFromBigEndian<quint32>(d), qFromBigEndian<quint16>(d + 4), qFromBigEndian<quint16>(d + 6), d[8],
        d[9], d[10], d[11], d[12], d[13], d[14], d[15]);
}

QString WmUuid::toString() const
{
    return QString::fromLatin1(toByteArray());
}

QByteArray WmUuid::toByteArray() const
{
    static const char kHex[] = "0123456789abcdef";
    // 38 is two braces, 32 digits and four hyphens; every byte is written below, so the buffer can
    // start uninitialized.
    QByteArray text(38, Qt::Uninitialized);
    char* out = text.data();
    *out++ = '{';
    for (int i = 0; i < kSize; ++i)
    {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            *out++ = '-';
        *out++ = kHex[m_bytes[i] >> 4];
        *out++ = kHex[m_bytes[i] & 0xF];
    }
    *out = '}';
    return text;
}

QString WmUuid::toSimpleString() const
{
    return QString::fromLatin1(toByteArray().mid(1, 36));
}

uint qHash(const WmUuid& id, uint seed)
{
    return qHashBits(id.data(), WmUuid::kSize, seed);
}
