// WmUuid: a 16-byte identifier in RFC 4122 byte order, null when all bytes are zero.
// A value type; any thread. Equality and operator< compare the raw bytes (the order of
// SQL BLOB columns and of merges); WmUuidQtLess gives Qt's QUuid ordering for the maps
// that must iterate in it.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QMetaType>
#include <QtCore/QString>
#include <QtCore/QUuid>

#include <array>
#include <cstdint>
#include <cstring>

class WmUuid
{
public:
    static constexpr int kSize = 16;

    WmUuid() = default;
    explicit WmUuid(const QUuid& uuid);

    static WmUuid createUuid();
    // Fewer or more than 16 bytes give the null id.
    static WmUuid fromRfc4122(const QByteArray& bytes);
    static WmUuid fromRfc4122(const char* bytes) { WmUuid id; std::memcpy(id.m_bytes.data(), bytes, kSize); return id; }
    // Accepts the form with or without braces; anything else gives the null id.
    static WmUuid fromString(const QString& text);
    static WmUuid fromStringSafe(const QString& text, bool* ok);
    // MD5 of the data, its digest taken as the 16 bytes.
    static WmUuid fromArbitraryData(const QByteArray& data);

    bool isNull() const;
    QByteArray toRfc4122() const;
    QString toString() const;      // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}
    QByteArray toByteArray() const; // same text as bytes
    QString toSimpleString() const; // without braces
    QUuid toQUuid() const;
    const uint8_t* data() const { return m_bytes.data(); }

    bool operator==(const WmUuid& other) const { return m_bytes == other.m_bytes; }
    bool operator!=(const WmUuid& other) const { return m_bytes != other.m_bytes; }
    bool operator<(const WmUuid& other) const { return std::memcmp(data(), other.data(), kSize) < 0; }

private:
    std::array<uint8_t, kSize> m_bytes{};
};

// Qt's QUuid order: variant first (the null id lowest), then data1, data2, data3, data4.
struct WmUuidQtLess
{
    bool operator()(const WmUuid& a, const WmUuid& b) const { return a.toQUuid() < b.toQUuid(); }
};

uint qHash(const WmUuid& id, uint seed = 0);

namespace std {
template<> struct hash<WmUuid>
{
    size_t operator()(const WmUuid& id) const { return qHash(id); }
};
} // namespace std

Q_DECLARE_METATYPE(WmUuid)
