// A name lookup that hangs, the way one does against a DNS server that never
// answers.
//
// Linking this fixture into a test program replaces the C library's
// getaddrinfo for the whole program (libraries included): names ending in
// ".hang.test" wait until the fixture releases them (or at most
// `kHangingDnsBound`, so a faulty test fails instead of hanging) and then
// fail with EAI_AGAIN; every other name resolves as usual.
#pragma once

#include <chrono>

namespace qv::testing {

inline constexpr char kHangingHost[] = "dns.hang.test";
inline constexpr std::chrono::seconds kHangingDnsBound{8};

// While an instance lives, lookups of hanging names wait. Destroying it
// releases them and waits (bounded) until every one has returned.
class HangingDns {
 public:
  HangingDns();
  ~HangingDns();
  HangingDns(const HangingDns&) = delete;
  HangingDns& operator=(const HangingDns&) = delete;

  // Lookups of hanging names that are waiting right now.
  int Waiting() const;
  // Waits (in real time, at most `timeout`) until at least `n` are waiting.
  bool WaitUntilWaiting(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Lets every waiting lookup (and later ones) fail at once.
  void Release();
};

}  // namespace qv::testing
