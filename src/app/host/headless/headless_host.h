// The application host without a display: the page files over HTTP and the
// bridge over one WebSocket per page, both on 127.0.0.1 only, behind a
// random token made for this run.
//
// A page is opened at http://127.0.0.1:PORT/?mode=main&token=T (the panel:
// mode=panel). Every request needs the token: in the query on the first load,
// after which the host sets it as a cookie, and in the query of the bridge's
// WebSocket (/__qv/ws?token=T), whose Origin must be the host's own. The Host
// header must name the loopback address, so a page of another site cannot
// reach the host through a renamed address.
//
// Windows are kept as state (shown, position) with their events; the host
// announces each window's address when the loop starts.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/host/host.h"

namespace qv::app::host::headless {

struct HeadlessOptions {
  int port = 0;       // 0: a free port
  std::string token;  // empty: 32 random bytes as hexadecimal
  // Receives "<window title>: <address>" for every window when the loop
  // starts (default: the host's logger).
  std::function<void(const std::string& line)> announce;
};

class HeadlessHost : public Host {
 public:
  virtual int Port() const = 0;
  virtual const std::string& Token() const = 0;
  // The full address of a page target ("/?mode=main" with the token added).
  virtual std::string PageURL(std::string_view target) const = 0;
  // The last text put on the clipboard (a headless machine has none).
  virtual std::string ClipboardText() const = 0;
  // The number of pages connected to the bridge.
  virtual size_t ConnectedPages() const = 0;
};

// Binds the server at once; fails when the port cannot be had.
Result<std::unique_ptr<HeadlessHost>> NewHeadlessHost(HostOptions options, HeadlessOptions headless = {});

// 2*n hexadecimal digits from the kernel's random source.
std::string RandomToken(size_t bytes = 32);

// Compares without leaking where the texts differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace qv::app::host::headless
