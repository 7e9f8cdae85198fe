/*
 * Defines getaddrinfo in the program itself, so that chosen lookups block on a condition variable
 * shared with the fixture while others go on to the C library. One process-wide State links the
 * two sides: the fixture sets released, and the lookups count themselves in waiting and signal cv
 * as they come and go.
 */
#include "testing/hanging_dns/hanging_dns.h"

#include <dlfcn.h>
#include <netdb.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>

namespace qv::testing {
namespace {

struct State {
  std::mutex mu;
  std::condition_variable cv;
  bool released = true;  // no fixture alive: nothing waits
  int waiting = 0;
};

State& Shared() {
  static State* state = new State;  // used by lookups on threads that outlive tests
  return *state;
}

using GetAddrInfoFn = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

GetAddrInfoFn RealGetAddrInfo() {
  // RTLD_NEXT finds the definition that comes after this program's own; a plain lookup could
  // return the replacement below and recurse without end.
  static GetAddrInfoFn real = reinterpret_cast<GetAddrInfoFn>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return real;
}

bool Hangs(const char* name) {
  return name != nullptr && std::string_view(name).ends_with(".hang.test");
}

}  // namespace

HangingDns::HangingDns() {
  std::lock_guard lock(Shared().mu);
  Shared().released = false;
}

HangingDns::~HangingDns() {
  Release();
  std::unique_lock lock(Shared().mu);
  // A lookup still asleep here would see released turn false again if another fixture started, so
  // the count should drop to 0 first.
  Shared().cv.wait_for(lock, kHangingDnsBound, [] { return Shared().waiting == 0; });
}

int HangingDns::Waiting() const {
  std::lock_guard lock(Shared().mu);
  return Shared().waiting;
}

bool HangingDns::WaitUntilWaiting(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(Shared().mu);
  return Shared().cv.wait_for(lock, timeout, [&] { return Shared().waiting >= n; });
}

void HangingDns::Release() {
  std::lock_guard lock(Shared().mu);
  Shared().released = true;
  Shared().cv.notify_all();
}

}  // namespace qv::testing

// Replaces the C library's function for the whole program.
extern "C" int getaddrinfo(const char* __restrict name, const char* __restrict service,
                           const struct addrinfo* __restrict hints, struct addrinfo** __restrict result) {
  using qv::testing::Shared;
  if (!qv::testing::Hangs(name)) {
    auto real = qv::testing::RealGetAddrInfo();
    if (real == nullptr) return EAI_SYSTEM;
    return real(name, service, hints, result);
  }
  std::unique_lock lock(Shared().mu);
  ++Shared().waiting;
  Shared().cv.notify_all();
  // Release and timeout end the same way, so the result of the wait is not looked at.
  Shared().cv.wait_for(lock, qv::testing::kHangingDnsBound, [] { return Shared().released; });
  --Shared().waiting;
  Shared().cv.notify_all();
  return EAI_AGAIN;
}
