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

boost::asio::io_context& ioContext();
Strand& asioStrand(WmIoStrand* strand);

} // namespace wm_net_detail
