#include "base/thread_name.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace qv {

void NameThisThread(std::string_view name) {
  std::array<char, 16> buf{};
  const size_t n = std::min(name.size(), buf.size() - 1);
  std::memcpy(buf.data(), name.data(), n);
  // Only fails for a name too long, which the copy above rules out.
  pthread_setname_np(pthread_self(), buf.data());
}

}  // namespace qv
