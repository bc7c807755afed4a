#include "transaction_transport_header.h"

#include "common/wm_common_module.h"

namespace ec2 {

std::atomic<qint32> wm_transportHeader_sequence{1};

void WmTransactionTransportHeader::fillSequence()
{
    if (sequence != 0)
        return;
    sequence = wm_transportHeader_sequence.fetch_add(1);
    sender = WmCommonModule::instance()->moduleGUID();
    senderRuntimeID = WmCommonModule::instance()->runningInstanceGUID();
}

QString WmTransactionTransportHeader::toString() const
{
    return QStringLiteral("ttSeq=%1 sender=%2:%3")
        .arg(sequence)
        .arg(sender.toString(), senderRuntimeID.toString());
}

int registerTransportHeaderMetaType()
{
    return qRegisterMetaType<WmTransactionTransportHeader>("ec2::WmTransactionTransportHeader");
}

} // namespace ec2
