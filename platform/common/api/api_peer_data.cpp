/*
 * Gives the log-state map its wire and text forms. Each writer first flattens the map into a list
 * of marker records and passes that to the list codec; the UBJSON and JSON readers decode such a
 * list and rebuild the map. CSV and XML are only written here.
 */
#include "api_peer_data.h"

#include "common/encoding/wm_csv.h"
#include "common/encoding/wm_json.h"
#include "common/encoding/wm_ubjson_serialization.h"
#include "common/encoding/wm_xml.h"

namespace ec2 {

ApiSyncMarkerRecordList toMarkerList(const WmTranState& state)
{
    ApiSyncMarkerRecordList markers;
    markers.reserve(state.size());
    for (const auto& [key, sequence]: state)
        markers.emplace_back(key.peerID, key.dbID, sequence);
    return markers;
}

WmTranState fromMarkerList(const ApiSyncMarkerRecordList& markers)
{
    WmTranState state;
    // Assigning through operator[] overwrites, so entries (A, D, 5) and then (A, D, 3) leave 3,
    // not the larger 5.
    for (const ApiSyncMarkerRecord& marker: markers)
        state[WmTranStateKey(marker.peerID, marker.dbID)] = marker.sequence;
    return state;
}

} // namespace ec2

using ec2::WmTranState;

void WmUbjson::Codec<WmTranState, void>::write(WmUbjsonWriter<QByteArray>* w, const WmTranState& value)
{
    WmUbjson::write(w, ec2::toMarkerList(value));
}

bool WmUbjson::Codec<WmTranState, void>::read(WmUbjsonReader<QByteArray>* r, WmTranState* value)
{
    ec2::ApiSyncMarkerRecordList markers;
    // Decoding into a local list keeps the caller's map untouched when the read fails; on success
    // its old entries are replaced, not merged.
    if (!WmUbjson::read(r, &markers))
        return false;
    *value = ec2::fromMarkerList(markers);
    return true;
}

void QJson::Codec<WmTranState, void>::write(WmJsonContext* ctx, const WmTranState& value, QJsonValue* out)
{
    QJson::write(ctx, ec2::toMarkerList(value), out);
}

bool QJson::Codec<WmTranState, void>::read(WmJsonContext* ctx, const QJsonValue& in, WmTranState* value)
{
    ec2::ApiSyncMarkerRecordList markers;
    if (!QJson::read(ctx, in, &markers))
        return false;
    *value = ec2::fromMarkerList(markers);
    return true;
}

// Like a list field: one column holding the compact JSON.
void WmCsv::Codec<WmTranState, void>::writeHeader(const QString& prefix, WmCsvStreamWriter* w)
{
    // One header field must match the one field written per value, or later columns would shift.
    w->writeField(prefix);
}

void WmCsv::Codec<WmTranState, void>::write(const WmTranState& value, WmCsvStreamWriter* w)
{
    w->writeField(QJson::serialized(ec2::toMarkerList(value)));
}

void WmXml::Codec<WmTranState, void>::write(const WmTranState& value, QXmlStreamWriter* w)
{
    WmXml::write(ec2::toMarkerList(value), w);
}
