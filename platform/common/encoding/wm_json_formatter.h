// formatJSonString: the indented form of a JSON text, for humans reading REST answers
// ("extraFormatting"). Member order and every value are kept as they are; only
// whitespace outside strings changes. A text that is not balanced JSON comes back
// unchanged. Pure; any thread.
//
// WmJsonFormatter gives the same form piece by piece, for a text written as it is read
// (the pieces may split it anywhere): the indented pieces joined are formatJSonString of
// the pieces joined, when that text is balanced. One per text; one thread.
#pragma once

#include <QtCore/QByteArray>

QByteArray formatJSonString(const QByteArray& json);

class WmJsonFormatter
{
public:
    // Appends the indented form of the next piece of the text to *out.
    void append(const char* data, int size, QByteArray* out);
    void append(const QByteArray& piece, QByteArray* out) { append(piece.constData(), piece.size(), out); }
    // The text so far is whole JSON values: every string and container closed.
    bool isBalanced() const;

private:
    int m_depth = 0;
    bool m_inString = false;
    bool m_escaped = false;     // the next character is escaped within a string
    char m_pendingClose = 0;    // a container was opened: empty (stays on one line) until more comes
    bool m_failed = false;      // closed more than was opened: nothing more is written
};
