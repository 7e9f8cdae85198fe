// The recording server's address as the connection manager dials it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::grpc {

struct ServerAddress {
  // The URL's scheme in lower case ("https", "http", ...).
  std::string scheme;
  // Host name or address literal; an IPv6 literal keeps its brackets.
  std::string host;
  // The URL's port, else "443" for https and "80" for any other scheme.
  std::string port;
  // True for the https scheme: the channel uses TLS.
  bool tls = false;
  // True when the host is "localhost" or a loopback address literal.
  bool loopback = false;

  // Whether an account key may travel to this address: over TLS, or in the
  // clear only to this machine.
  bool KeyMayTravel() const { return tls || loopback; }

  // "host:port", the dial target ("[::1]:443" for an IPv6 literal).
  std::string Address() const { return host + ":" + port; }
};

// Parses a grpc_url. Path, query and user information are ignored.
Result<ServerAddress> ParseServerAddress(std::string_view url);

}  // namespace qv::grpc
