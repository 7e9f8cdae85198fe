// What the system monitor reads of the operating system: a snapshot of the
// process list, a process's processor times and working set, the system's
// processor times and its available physical memory.
//
// The real probe reads /proc; tests use a scripted one. A reading that cannot
// be taken is std::nullopt; the monitor turns it into zero.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"

namespace qv::service::stall_detector {

struct ProcessEntry {
  int Pid = 0;
  int ParentPid = 0;
};

struct ProcessTimes {
  Duration User{};
  Duration Kernel{};
};

// Processor time of all processors since boot; Kernel includes Idle.
struct SystemTimes {
  Duration Idle{};
  Duration Kernel{};
  Duration User{};
};

class SystemProbe {
 public:
  virtual ~SystemProbe() = default;
  virtual int CurrentProcessId() = 0;
  // Every process with its parent, in the system's listing order.
  virtual std::optional<std::vector<ProcessEntry>> ProcessSnapshot() = 0;
  virtual std::optional<ProcessTimes> GetProcessTimes(int pid) = 0;
  // Resident memory in bytes.
  virtual std::optional<std::uint64_t> GetWorkingSet(int pid) = 0;
  virtual std::optional<SystemTimes> GetSystemTimes() = 0;
  // Physical memory available to start new work without swapping, in bytes.
  virtual std::optional<std::uint64_t> GetAvailablePhysicalMemory() = 0;
};

// Reads the proc file system mounted at `proc_root`.
std::shared_ptr<SystemProbe> NewProcProbe(std::string proc_root = "/proc");

// The process `root` followed by its descendants: each child, in snapshot
// order, followed at once by its own descendants. Entries whose parent is 0
// are nobody's children, and every pid is taken at most once, so a cycle made
// by a reused pid ends the walk instead of looping.
std::vector<int> BuildProcessTree(int root, const std::vector<ProcessEntry>& snapshot);

}  // namespace qv::service::stall_detector
