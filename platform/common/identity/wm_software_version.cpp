/*
 * Parses and prints four-part versions, and registers that text form as the type's encoding.
 * Parsing reports success only after every part has passed, so a failure never exposes a
 * half-filled version.
 */
#include "wm_software_version.h"

#include "common/encoding/wm_text_encodings.h"

#include <QtCore/QStringList>

WmSoftwareVersion WmSoftwareVersion::fromString(const QString& text, bool* ok)
{
    if (ok)
        *ok = false;
    const QStringList parts = text.trimmed().split(QLatin1Char('.'));
    if (text.trimmed().isEmpty() || parts.size() > 4)
        return WmSoftwareVersion();
    WmSoftwareVersion version;
    for (int i = 0; i < parts.size(); ++i)
    {
        bool numberOk = false;
        const int number = parts[i].toInt(&numberOk, 10);
        // toInt accepts a leading plus sign, so "+2.3" has to be refused separately.
        if (!numberOk || number < 0 || parts[i].startsWith(QLatin1Char('+')))
            return WmSoftwareVersion();
        // The size check above keeps i below 4, within the array; "2.3" writes two entries and
        // leaves the others 0.
        version.m_parts[size_t(i)] = number;
    }
    if (ok)
        *ok = true;
    return version;
}

QString WmSoftwareVersion::toString() const
{
    return QStringLiteral("%1.%2.%3.%4").arg(m_parts[0]).arg(m_parts[1]).arg(m_parts[2]).arg(m_parts[3]);
}

namespace {

WmSoftwareVersion versionFromText(const QString& text, bool* ok) { return WmSoftwareVersion::fromString(text, ok); }

} // namespace

WM_DEFINE_TEXT_ENCODINGS(WmSoftwareVersion, value.toString(), versionFromText)
