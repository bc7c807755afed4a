/*
 * Appends CSV text to the caller's buffer, with one flag deciding where commas go.
 */
#include "wm_csv.h"

void WmCsvStreamWriter::writeField(const QByteArray& utf8)
{
    if (m_lineStarted)
        m_out->append(',');
    // Set for empty fields too, so the next one still gets its comma.
    m_lineStarted = true;
    const bool quote = utf8.contains(',') || utf8.contains('"') || utf8.contains('\r') || utf8.contains('\n');
    if (!quote)
    {
        m_out->append(utf8);
        return;
    }
    m_out->append('"');
    for (const char c: utf8)
    {
        // Doubled inside quotes: a"b becomes "a""b".
        if (c == '"')
            m_out->append('"');
        m_out->append(c);
    }
    m_out->append('"');
}

void WmCsvStreamWriter::writeEndline()
{
    m_out->append("\r\n");
    m_lineStarted = false;
}
