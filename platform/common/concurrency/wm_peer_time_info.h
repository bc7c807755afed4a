// WmPeerTimeInfo: a peer's operating-system time as this peer knows it now, for the
// host's list of peers' clocks. A plain value.
#pragma once

#include "common/identity/wm_uuid.h"

#include <QtCore/QList>

struct WmPeerTimeInfo
{
    WmPeerTimeInfo() = default;
    WmPeerTimeInfo(const WmUuid& peerId, qint64 time): peerId(peerId), time(time) {}

    WmUuid peerId;
    qint64 time = 0; // the peer's system time now, ms since the epoch
};

using WmPeerTimeInfoList = QList<WmPeerTimeInfo>;
