// A scripted SystemProbe for the monitor's tests.
#pragma once

#include <map>
#include <mutex>

#include "service/stall_detector/system_probe.h"

namespace qv::service::stall_detector {

// Answers each query from public fields that a test fills in, so the code under test sees exactly
// the processes, times and memory it was given. The answers are copied out under mu, apart from
// the process id, and a field or map entry that was not set answers nullopt.
class FakeProbe final : public SystemProbe {
 public:
  int CurrentProcessId() override { return self; }
  std::optional<std::vector<ProcessEntry>> ProcessSnapshot() override {
    std::lock_guard lock(mu);
    return snapshot;
  }
  std::optional<ProcessTimes> GetProcessTimes(int pid) override {
    std::lock_guard lock(mu);
    auto it = times.find(pid);
    if (it == times.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::uint64_t> GetWorkingSet(int pid) override {
    std::lock_guard lock(mu);
    auto it = working_sets.find(pid);
    if (it == working_sets.end()) return std::nullopt;
    return it->second;
  }
  std::optional<SystemTimes> GetSystemTimes() override {
    std::lock_guard lock(mu);
    return system;
  }
  std::optional<std::uint64_t> GetAvailablePhysicalMemory() override {
    std::lock_guard lock(mu);
    return available;
  }

  // A test that changes a field while queries may be running must hold this itself. self is read
  // without it, so set that beforehand.
  std::mutex mu;
  int self = 100;
  std::optional<std::vector<ProcessEntry>> snapshot;
  std::map<int, ProcessTimes> times;
  std::map<int, std::uint64_t> working_sets;
  std::optional<SystemTimes> system;
  std::optional<std::uint64_t> available;
};

}  // namespace qv::service::stall_detector
