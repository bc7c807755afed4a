/*
 * Indents JSON in one pass over its bytes, without parsing it. append keeps only the string state,
 * the nesting depth and an opening bracket whose contents are not yet known, all in members, so a
 * text may be cut between any two bytes. formatJSonString runs the whole text through one
 * formatter, then isBalanced decides whether the result or the input is returned.
 */
#include "wm_json_formatter.h"

namespace {

constexpr int kIndent = 4;

void newLine(QByteArray* out, int depth)
{
    out->append('\n');
    out->append(QByteArray(depth * kIndent, ' '));
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

} // namespace

QByteArray formatJSonString(const QByteArray& json)
{
    QByteArray out;
    out.reserve(json.size() * 2);
    WmJsonFormatter formatter;
    formatter.append(json, &out);
    return formatter.isBalanced() ? out : json;
}

void WmJsonFormatter::append(const char* data, int size, QByteArray* out)
{
    for (int i = 0; i < size && !m_failed; ++i)
    {
        const char c = data[i];
        if (m_inString)
        {
            out->append(c);
            if (m_escaped)
                m_escaped = false;
            else if (c == '\\')
                m_escaped = true;
            else if (c == '"')
                m_inString = false;
            continue;
        }
        if (m_pendingClose)
        {
            if (isBlank(c))
                continue;
            // Empty containers stay on one line.
            if (c == m_pendingClose)
            {
                out->append(c);
                m_pendingClose = 0;
                continue;
            }
            // First content of a non-empty container: the line break held back at the bracket is
            // written now, and the byte goes on to the switch.
            m_pendingClose = 0;
            ++m_depth;
            newLine(out, m_depth);
        }
        switch (c)
        {
            case '"':
                m_inString = true;
                out->append(c);
                break;
            case '{':
            case '[':
                out->append(c);
                m_pendingClose = c == '{' ? '}' : ']';
                break;
            case '}':
            case ']':
                // The depth rises only once content arrives, so an empty pair never gets here.
                if (--m_depth < 0)
                {
                    m_failed = true;
                    break;
                }
                newLine(out, m_depth);
                out->append(c);
                break;
            case ',':
                out->append(c);
                newLine(out, m_depth);
                break;
            case ':':
                out->append(": ");
                break;
            default:
                if (!isBlank(c))
                    out->append(c);
                break;
        }
    }
}

bool WmJsonFormatter::isBalanced() const
{
    return !m_failed && m_depth == 0 && !m_inString && m_pendingClose == 0;
}
