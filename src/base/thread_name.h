// Names the calling thread, as tools such as top -H, perf and /proc show it.
// Linux keeps at most 15 bytes of a name; a longer one is cut there.
#pragma once

#include <string_view>

namespace qv {

void NameThisThread(std::string_view name);

}  // namespace qv
