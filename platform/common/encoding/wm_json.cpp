#include "wm_json.h"

#include "common/log/wm_log.h"

#include <QtCore/QSet>

#include <cmath>
#include <cstring>
#include <vector>

namespace QJson {

namespace {

// Quoted values are cut here: a hostile member must not flood the log.
constexpr int kMaxQuotedValue = 64;

} // namespace

bool readInt32(const QJsonValue& value, qint32* target)
{
    if (!value.isDouble())
        return false;
    const double d = value.toDouble();
    if (!(d >= -2147483648.0 && d <= 2147483647.0))
        return false;
    *target = qint32(std::trunc(d));
    return true;
}

bool readInt32OrString(const QJsonValue& value, qint32* target)
{
    if (!value.isString())
        return readInt32(value, target);
    bool ok = false;
    const qint32 parsed = value.toString().toInt(&ok, 10);
    if (!ok)
        return false;
    *target = parsed;
    return true;
}

bool readInt64(const QJsonValue& value, qint64* target)
{
    if (value.isString())
    {
        bool ok = false;
        const qint64 parsed = value.toString().toLongLong(&ok, 10);
        if (!ok)
            return false;
        *target = parsed;
        return true;
    }
    if (!value.isDouble())
        return false;
    const double d = value.toDouble();
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
        return false;
    *target = qint64(std::trunc(d));
    return true;
}

bool readUInt64(const QJsonValue& value, quint64* target)
{
    if (value.isString())
    {
        const QString text = value.toString();
        if (text.startsWith(QLatin1Char('-')) || text.startsWith(QLatin1Char('+')))
            return false;
        bool ok = false;
        const quint64 parsed = text.toULongLong(&ok, 10);
        if (!ok)
            return false;
        *target = parsed;
        return true;
    }
    if (!value.isDouble())
        return false;
    const double d = value.toDouble();
    if (!(d >= 0.0 && d < 18446744073709551616.0))
        return false;
    *target = quint64(std::trunc(d));
    return true;
}

void logFieldError(const QString& key, const QJsonValue& value)
{
    if (!WmLog::enabled(WmLog::MainChannel, WmLog::Critical))
        return;
    QString text = value.isString() ? value.toString() : QString();
    if (text.size() > kMaxQuotedValue)
        text = text.left(kMaxQuotedValue) + QStringLiteral("...");
    WmLog::write(WmLog::MainChannel, WmLog::Critical,
        QStringLiteral("Can't deserialize field \"%1\" from value \"%2\"").arg(key, text));
}

bool Codec<QByteArray>::read(WmJsonContext*, const QJsonValue& in, QByteArray* v)
{
    if (!in.isString())
        return false;
    // Strict: a character outside the alphabet or a misplaced '=' fails the read rather than
    // being skipped, so text that is not base64 is never stored as some other bytes.
    const auto result = QByteArray::fromBase64Encoding(in.toString().toLatin1(),
        QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return false;
    *v = *result;
    return true;
}

bool Codec<WmUuid>::read(WmJsonContext*, const QJsonValue& in, WmUuid* v)
{
    if (!in.isString())
        return false;
    const QString text = in.toString();
    if (text.isEmpty())
    {
        *v = WmUuid();
        return true;
    }
    bool ok = false;
    const WmUuid id = WmUuid::fromStringSafe(text, &ok);
    if (!ok)
        return false;
    *v = id;
    return true;
}

QByteArray printed(const QJsonValue& value, bool indented)
{
    const auto format = indented ? QJsonDocument::Indented : QJsonDocument::Compact;
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(format);
    if (value.isObject())
        return QJsonDocument(value.toObject()).toJson(format);
    // A bare scalar: print it as the single element of an array and cut the brackets.
    const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return text.mid(1, text.size() - 2);
}

namespace {

// Nesting the scan follows; Qt's parser refuses deeper documents anyway.
constexpr int kMaxScanDepth = 1024;
// Objects with more keys than this check them through a hash set.
constexpr int kLinearKeyLimit = 32;

// The text of a JSON string token (without its quotes), escapes decoded.
QString decodedKey(const char* begin, const char* end)
{
    QByteArray quoted;
    quoted.reserve(int(end - begin) + 4);
    quoted.append("[\"").append(begin, int(end - begin)).append("\"]");
    const QJsonDocument document = QJsonDocument::fromJson(quoted);
    return document.array().at(0).toString();
}

struct KeyToken
{
    const char* begin;
    const char* end;
    bool escaped;
};

class ObjectKeys
{
public:
    // False when the object already holds an equal key.
    bool insert(const KeyToken& key)
    {
        if (m_tokens.size() < kLinearKeyLimit)
        {
            for (const KeyToken& other: m_tokens)
            {
                if (sameKey(other, key))
                    return false;
            }
            m_tokens.push_back(key);
            return true;
        }
        if (m_set.isEmpty())
        {
            for (const KeyToken& other: m_tokens)
                m_set.insert(text(other));
        }
        const QString keyText = text(key);
        if (m_set.contains(keyText))
            return false;
        m_set.insert(keyText);
        return true;
    }

private:
    static QString text(const KeyToken& key)
    {
        return key.escaped ? decodedKey(key.begin, key.end) : QString::fromUtf8(key.begin, int(key.end - key.begin));
    }

    static bool sameKey(const KeyToken& a, const KeyToken& b)
    {
        if (!a.escaped && !b.escaped)
            return a.end - a.begin == b.end - b.begin && std::memcmp(a.begin, b.begin, size_t(a.end - a.begin)) == 0;
        return text(a) == text(b);
    }

    std::vector<KeyToken> m_tokens;
    QSet<QString> m_set;
};

// True when some object of the text repeats a key. Such documents are refused before Qt's
// parser sees them: it leaks memory on some of them, and a repeated key is ambiguous. The
// scan only follows brackets, strings, colons and commas; malformed text is left to the
// parser.
bool hasRepeatedKeys(const QByteArray& text)
{
    struct Frame
    {
        bool object;
        bool expectKey;
        ObjectKeys keys;
    };
    std::vector<Frame> stack;
    const char* p = text.constData();
    const char* const end = p + text.size();
    for (; p < end; ++p)
    {
        switch (*p)
        {
            case '{':
            case '[':
                if (int(stack.size()) >= kMaxScanDepth)
                    return false;
                stack.push_back(Frame{*p == '{', *p == '{', ObjectKeys()});
                break;
            case '}':
            case ']':
                if (!stack.empty())
                    stack.pop_back();
                break;
            case ':':
                if (!stack.empty())
                    stack.back().expectKey = false;
                break;
            case ',':
                if (!stack.empty() && stack.back().object)
                    stack.back().expectKey = true;
                break;
            case '"':
            {
                const char* begin = p + 1;
                bool escaped = false;
                for (++p; p < end && *p != '"'; ++p)
                {
                    if (*p == '\\')
                    {
                        escaped = true;
                        ++p;
                    }
                }
                if (p >= end)
                    return false; // unterminated: the parser refuses it
                if (!stack.empty() && stack.back().object && stack.back().expectKey
                    && !stack.back().keys.insert(KeyToken{begin, p, escaped}))
                {
                    return true;
                }
                break;
            }
            default:
                break;
        }
    }
    return false;
}

} // namespace

bool parse(const QByteArray& text, QJsonValue* value)
{
    if (hasRepeatedKeys(text))
        return false;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError)
        return false;
    *value = document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
    return true;
}

} // namespace QJson
