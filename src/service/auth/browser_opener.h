// The desktop's default browser.
#pragma once

#include <string>

#include "base/error.h"

namespace qv::service::auth {

// Hands an http or https address to the desktop's default handler for it
// (GIO's default application for the scheme, as xdg-open would choose), which
// starts on its own; the call does not wait for the browser. Any other
// address is refused. Errors carry the desktop's reason.
Status OpenInDefaultBrowser(const std::string& url);

}  // namespace qv::service::auth
