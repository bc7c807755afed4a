#include "link_mac.h"

#include "common/api/wm_protocol_constants.h"
#include "common/http/http_digest.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QList>
#include <QtCore/QMessageAuthenticationCode>

#include <algorithm>
#include <iterator>

namespace ec2 {
namespace {

// More would be no part this transport writes (its handlers add one header or two).
constexpr int kMaxCoveredNames = 16;

const char* directionLabel(WmLinkMac::Direction direction)
{
    return direction == WmLinkMac::Direction::acceptorToOriginator
        ? "acceptor-to-originator" : "originator-to-acceptor";
}

bool isToken(const QByteArray& name)
{
    return !name.isEmpty() && zr_http::isValidHeader(name, QByteArray())
        && std::none_of(name.begin(), name.end(), [](char c) { return c == ' ' || c == ','; });
}

} // namespace

WmLinkMac::WmLinkMac(const QByteArray& requestSecret, Direction direction)
{
    if (requestSecret.isEmpty())
        return;
    m_label = directionLabel(direction);
    m_key = zr_http::digest::deriveKey(requestSecret, "link-mac/1 " + m_label);
}

QByteArray WmLinkMac::sign(quint64 counter, const std::vector<QByteArray>& names, const zr_http::HttpHeaders& headers,
    const QByteArray& body) const
{
    if (!isActive())
        return QByteArray();
    const QByteArray counterText = QByteArray::number(counter);
    QMessageAuthenticationCode mac(QCryptographicHash::Sha256, m_key);
    mac.addData("link-mac/1\n" + m_label + '\n' + counterText + '\n');
    QByteArray list;
    for (const QByteArray& name: names)
    {
        const auto range = headers.equal_range(name);
        for (auto it = range.first; it != range.second; ++it)
            mac.addData(name.toLower() + ':' + it->second + '\n');
        list += (list.isEmpty() ? "" : ",") + name;
    }
    mac.addData("\n", 1);
    mac.addData(body);
    QByteArray value = counterText + ' ' + mac.result().toHex();
    if (!list.isEmpty())
        value += ' ' + list;
    return value;
}

bool WmLinkMac::check(const zr_http::HttpHeaders& headers, const QByteArray& body, zr_http::HttpHeaders* covered,
    QString* why)
{
    covered->clear();
    if (!isActive())
    {
        *covered = headers;
        return true;
    }
    const auto range = headers.equal_range(Wm::LINK_MAC_HEADER_NAME);
    if (range.first == range.second || std::next(range.first) != range.second)
    {
        *why = range.first == range.second ? QStringLiteral("a part without the link's proof")
            : QStringLiteral("a part with two proofs");
        return false;
    }
    const QList<QByteArray> fields = range.first->second.split(' ');
    bool counterOk = false;
    const quint64 counter = fields.value(0).toULongLong(&counterOk);
    if (fields.size() < 2 || fields.size() > 3 || !counterOk)
    {
        *why = QStringLiteral("a part whose link proof does not read");
        return false;
    }
    std::vector<QByteArray> names;
    if (fields.size() == 3)
    {
        for (const QByteArray& name: fields[2].split(','))
        {
            if (!isToken(name) || int(names.size()) >= kMaxCoveredNames
                || std::any_of(names.begin(), names.end(),
                    [&](const QByteArray& seen) { return seen.compare(name, Qt::CaseInsensitive) == 0; }))
            {
                *why = QStringLiteral("a part whose link proof does not read");
                return false;
            }
            names.push_back(name);
        }
    }
    const QByteArray expected = sign(counter, names, headers, body);
    if (!zr_http::digest::constantTimeEquals(range.first->second, expected))
    {
        *why = QStringLiteral("a part whose link proof does not fit it");
        return false;
    }
    if (counter != m_counter + 1)
    {
        *why = QStringLiteral("part %1 where part %2 was due (one dropped, repeated or moved)")
            .arg(counter).arg(m_counter + 1);
        return false;
    }
    m_counter = counter;
    for (const QByteArray& name: names)
    {
        const auto values = headers.equal_range(name);
        for (auto it = values.first; it != values.second; ++it)
            covered->insert(*it);
    }
    return true;
}

} // namespace ec2
