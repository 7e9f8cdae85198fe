// The application host with real windows: GTK 3 and WebKitGTK 4.1.
//
// GTK runs on its X11 backend (on a Wayland desktop through XWayland), so
// window positions and keeping the panel above other windows behave as on
// X11. The page comes from the page source through the "qv" URI scheme
// (qv://app/?mode=main); the bridge is the script-message handler "qv" one way
// and script evaluation the other. Every window operation runs on the GTK
// main thread.
#pragma once

#include <memory>

#include "app/host/host.h"

namespace qv::app::host::gtk {

// Opens the display; fails when there is none. Call on the thread that will
// run the event loop.
Result<std::unique_ptr<Host>> NewGtkHost(HostOptions options);

}  // namespace qv::app::host::gtk
