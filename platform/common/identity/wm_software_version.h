// WmSoftwareVersion: a dotted version of up to four numbers (major.minor.bugfix.build),
// compared number by number. A value type; any thread. Its text form "a.b.c.d" is also
// its encoding in every format.
#pragma once

#include "common/encoding/wm_value_encodings.h"

#include <QtCore/QString>

#include <array>

class WmSoftwareVersion
{
public:
    WmSoftwareVersion() = default;
    WmSoftwareVersion(int majorVersion, int minorVersion, int bugfix = 0, int build = 0):
        m_parts{majorVersion, minorVersion, bugfix, build} {}

    // Dotted decimal numbers, missing trailing numbers read as 0 ("2.3" is 2.3.0.0);
    // anything else (empty text, a part that is not a non-negative number, more than
    // four parts) fails and gives the null version.
    static WmSoftwareVersion fromString(const QString& text, bool* ok = nullptr);

    int majorVersion() const { return m_parts[0]; }
    int minorVersion() const { return m_parts[1]; }
    int bugfix() const { return m_parts[2]; }
    int build() const { return m_parts[3]; }
    bool isNull() const { return m_parts == std::array<int, 4>{}; }

    // All four numbers: "2.3.0.0".
    QString toString() const;

    bool operator==(const WmSoftwareVersion& other) const { return m_parts == other.m_parts; }
    bool operator!=(const WmSoftwareVersion& other) const { return m_parts != other.m_parts; }
    bool operator<(const WmSoftwareVersion& other) const { return m_parts < other.m_parts; }
    bool operator>(const WmSoftwareVersion& other) const { return other < *this; }
    bool operator<=(const WmSoftwareVersion& other) const { return !(other < *this); }
    bool operator>=(const WmSoftwareVersion& other) const { return !(*this < other); }

private:
    std::array<int, 4> m_parts{};
};

WM_DECLARE_SPECIAL_ENCODINGS(WmSoftwareVersion)
