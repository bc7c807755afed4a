#include "wm_json_formatter.h"

namespace {

constexpr int kIndent = 4;

void newLine(QByteArray* out, int depth)
{
    out->append('\n');
    out->append(QByteArray(depth * kIndent, ' '));
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The next character that is not whitespace, from pos on; 0 at the end.
char nextSignificant(const QByteArray& text, int pos)
{
    for (; pos < text.size(); ++pos)
    {
        if (!isBlank(text[pos]))
            return text[pos];
    }
    return 0;
}

} // namespace

QByteArray formatJSonString(const QByteArray& json)
{
    QByteArray out;
    out.reserve(json.size() * 2);
    int depth = 0;
    bool inString = false;
    for (int i = 0; i < json.size(); ++i)
    {
        const char c = json[i];
        if (inString)
        {
            out.append(c);
            if (c == '\\' && i + 1 < json.size())
                out.append(json[++i]);
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c)
        {
            case '"':
                inString = true;
                out.append(c);
                break;
            case '{':
            case '[':
            {
                out.append(c);
                const char close = c == '{' ? '}' : ']';
                // Empty containers stay on one line.
                if (nextSignificant(json, i + 1) == close)
                {
                    while (json[++i] != close) {}
                    out.append(close);
                    break;
                }
                ++depth;
                newLine(&out, depth);
                break;
            }
            case '}':
            case ']':
                if (--depth < 0)
                    return json;
                newLine(&out, depth);
                out.append(c);
                break;
            case ',':
                out.append(c);
                newLine(&out, depth);
                break;
            case ':':
                out.append(": ");
                break;
            default:
                if (!isBlank(c))
                    out.append(c);
                break;
        }
    }
    if (depth != 0 || inString)
        return json;
    return out;
}
