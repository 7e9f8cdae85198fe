// Opening (and at once closing) a TCP connection, the reachability test of
// the performance log.
#pragma once

#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace qv::service::stall_detector {

// Resolves `host_port` ("host:port", an IPv6 literal in brackets) and opens a
// TCP connection within `timeout` (resolution included), never through a
// proxy. Fails on time-out, refusal, a malformed address, or when `stop` is
// triggered.
Status TcpConnect(const std::string& host_port, Duration timeout, std::stop_token stop);

}  // namespace qv::service::stall_detector
