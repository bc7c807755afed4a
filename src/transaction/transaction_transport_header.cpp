/*
 * Stamps a header once with a counter value and the module's two GUIDs, counts its hops up to a
 * ceiling, and rejects a negative distance.
 */
#include "transaction_transport_header.h"

#include "common/identity/wm_common_module.h"
#include "common/log/wm_log.h"

#include <limits>

namespace ec2 {

std::atomic<qint32> wm_transportHeader_sequence{1};

void WmTransactionTransportHeader::fillSequence()
{
    // A forwarded header arrives with its sequence set, so the first sender's identity survives.
    if (sequence != 0)
        return;
    // fetch_add returns the value before the increment: the first call takes 1 and leaves 2.
    sequence = wm_transportHeader_sequence.fetch_add(1);
    sender = WmCommonModule::instance()->moduleGUID();
    senderRuntimeID = WmCommonModule::instance()->runningInstanceGUID();
}

void WmTransactionTransportHeader::addHop()
{
    // At 2147483647 another increment would be signed overflow, which is undefined behaviour.
    if (distance < std::numeric_limits<qint32>::max())
        ++distance;
}

QString WmTransactionTransportHeader::toString() const
{
    return QStringLiteral("ttSeq=%1 sender=%2:%3")
        .arg(sequence)
        .arg(sender.toString(), senderRuntimeID.toString());
}

bool wmFieldsInRange(const WmTransactionTransportHeader& header)
{
    if (header.distance >= 0)
        return true;
    WM_LOG(WmLog::TransactionChannel, WmLog::Warning,
        QStringLiteral("Transport header %1 with distance %2 refused: hops are never negative")
            .arg(header.toString()).arg(header.distance));
    return false;
}

int registerTransportHeaderMetaType()
{
    return qRegisterMetaType<WmTransactionTransportHeader>("ec2::WmTransactionTransportHeader");
}

} // namespace ec2
