#include "encoded_answer.h"

#include "base/data_bounds.h"
#include "database/db_manager.h"

#include "common/encoding/wm_ubjson.h"

#include <QtCore/QtEndian>

#include <algorithm>
#include <atomic>
#include <limits>

namespace ec2 {

namespace {

// The count of a UBJSON container as the writer puts it: the smallest of three forms.
QByteArray ubjsonCount(int count)
{
    QByteArray bytes;
    if (count <= 255)
    {
        bytes.append(char(WmUbjson::UInt8Marker));
        bytes.append(char(count));
    }
    else if (count <= 32767)
    {
        bytes.resize(3);
        bytes[0] = char(WmUbjson::Int16Marker);
        qToBigEndian(qint16(count), bytes.data() + 1);
    }
    else
    {
        bytes.resize(5);
        bytes[0] = char(WmUbjson::Int32Marker);
        qToBigEndian(qint32(count), bytes.data() + 1);
    }
    return bytes;
}

std::atomic<qint64> g_heldInProcess{0};

} // namespace

WmAnswerLease::~WmAnswerLease()
{
    g_heldInProcess -= m_bytes;
}

bool WmAnswerLease::take(qint64 bytes)
{
    const qint64 bound = WmDataBounds::current().maxAnswerBytesInMemory;
    qint64 held = g_heldInProcess.load();
    do
    {
        if (held + bytes > bound)
            return false;
    } while (!g_heldInProcess.compare_exchange_weak(held, held + bytes));
    m_bytes += bytes;
    return true;
}

qint64 WmAnswerLease::heldInProcess()
{
    return g_heldInProcess.load();
}

bool WmEncodedAnswer::encodesAsRead(Wm::SerializationFormat format, bool extraFormatting)
{
    return format == Wm::SerializationFormat::ubjson || (format == Wm::SerializationFormat::json && !extraFormatting);
}

WmEncodedAnswer::WmEncodedAnswer(Wm::SerializationFormat format, View view, bool asRecord):
    m_format(format),
    m_view(std::move(view)),
    m_asRecord(asRecord)
{
    if (m_asRecord)
        part()->append(m_format == Wm::SerializationFormat::json ? '{' : char(WmUbjson::ArrayStartMarker));
}

QByteArray* WmEncodedAnswer::part()
{
    if (m_parts.empty() || m_parts.back().size() >= kPartBytes)
    {
        // Room for the part and what its last record may add beyond it.
        if (!m_lease->take(kPartBytes))
            m_overBound = true;
        m_parts.emplace_back();
        if (!m_overBound)
            m_parts.back().reserve(kPartBytes + kPartBytes / 4);
    }
    return &m_parts.back();
}

void WmEncodedAnswer::begin(const char* name)
{
    m_firstRecord = true;
    m_count = 0;
    if (m_format == Wm::SerializationFormat::json)
    {
        if (m_asRecord)
        {
            if (!m_firstList)
                part()->append(',');
            WmJsonWriter(part()).writePlainString(name);
            part()->append(':');
        }
        m_firstList = false;
        part()->append('[');
        return;
    }
    m_firstList = false;
    part()->append(char(WmUbjson::ArrayStartMarker));
    part()->append(char(WmUbjson::ContainerSizeMarker));
    // The count is known once the list is complete: it gets a part of its own, filled then.
    m_parts.emplace_back();
    m_countPart = m_parts.size() - 1;
    m_parts.emplace_back();
}

void WmEncodedAnswer::end()
{
    if (m_format == Wm::SerializationFormat::json)
        part()->append(']');
    else
        m_parts[m_countPart] = ubjsonCount(m_count);
}

std::vector<QByteArray> WmEncodedAnswer::finish()
{
    if (m_asRecord)
        part()->append(m_format == Wm::SerializationFormat::json ? '}' : char(WmUbjson::ArrayEndMarker));
    return std::move(m_parts);
}

QByteArray WmEncodedAnswer::joined(std::vector<QByteArray> parts)
{
    qint64 size = 0;
    for (const QByteArray& part: parts)
        size += part.size();
    QByteArray result;
    result.reserve(int(std::min<qint64>(size, std::numeric_limits<int>::max())));
    for (QByteArray& part: parts)
    {
        result.append(part);
        part = QByteArray();
    }
    return result;
}

ErrorCode readFullInfoEncoded(WmDbManager* db, WmEncodedAnswer* answer)
{
    // A JSON object's members print by name; a UBJSON record's fields in declaration order.
    const ErrorCode result = db->visitFullInfoNoLock(*answer, answer->format() == Wm::SerializationFormat::json);
    return answer->overBound() ? ErrorCode::unavailable : result;
}

ErrorCode readResourceParamsEncoded(WmDbManager* db, const WmUuid& resourceId, WmEncodedAnswer* answer)
{
    answer->begin(nullptr);
    const ErrorCode result = db->forEachResourceParamBatchNoLock(resourceId, WmDbManager::kFullInfoBatchBytes,
        [answer](ApiResourceParamWithRefDataList& batch) { return answer->records(batch); });
    answer->end();
    return answer->overBound() ? ErrorCode::unavailable : result;
}

} // namespace ec2
