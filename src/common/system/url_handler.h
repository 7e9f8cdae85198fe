// The handler for "quorvane://" links delivered to this process.
#pragma once

#include <functional>
#include <string>

namespace qv::common::system {

using URLHandler = std::function<void(const std::string& url)>;

// Stores the handler (a link reaches the program as a launch argument, which
// the desktop shell hands over) and logs that it is registered.
void RegisterURLHandler(URLHandler handler);

// The variant for platforms that cannot deliver links: only logs.
void RegisterURLHandlerUnsupported();

// The stored handler (empty when none).
URLHandler GetURLHandler();

}  // namespace qv::common::system
