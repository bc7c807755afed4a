// Access to the Asio objects behind the network I/O service and strands. Included only
// by the few sources that drive sockets and timers, so that Asio stays out of the
// public headers.
#pragma once

#include "common/http/wm_io_strand.h"
#include "common/http/wm_network_io_service.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace wm_net_detail {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

// A context of the service's lanes, each in turn: where a new strand lives.
boost::asio::io_context& nextIoContext();
// The context whose thread runs the strand's work: where its sockets and timers belong.
boost::asio::io_context& ioContextOf(Strand& strand);
Strand& asioStrand(WmIoStrand* strand);

} // namespace wm_net_detail
