/*
 * Takes process and system readings from text files below a proc root, and orders a process
 * snapshot into a tree. A reading opens its file anew, parses it and gives std::nullopt when the
 * file cannot be opened or a needed number does not parse; the root, tick length and page size are
 * fixed at construction. The snapshot and the processor times share one path: stat text, split
 * into fields, then parsed as numbers. The tree walk reads no files and works on a snapshot its
 * caller already holds.
 */
#include "service/stall_detector/system_probe.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <functional>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace qv::service::stall_detector {
namespace {

std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  // Read to the end, not by size, as proc files report a size of 0. An empty file gives an empty
  // string.
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// The whole text must be a positive number, so "12a", "self", "0" and an overflowing number are
// refused.
std::optional<int> ParsePid(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

// The fields of /proc/<pid>/stat after the command name, which is in
// parentheses and may itself contain blanks and parentheses: index 0 is the
// state (field 3 of proc(5)).
std::optional<std::vector<std::string>> StatFields(std::string_view stat) {
  // Searching from the back skips any ')' inside the name: "7 (a) b) S 1" gives the fields "S" and
  // "1".
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::vector<std::string> fields;
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    auto end = rest.find_first_of(" \n");
    fields.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return fields;
}

// Unlike ParsePid this lets 0 through, which a parent pid or a tick count may well be.
template <typename T>
std::optional<T> ParseNumber(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

class ProcProbe final : public SystemProbe {
 public:
  // sysconf gives -1 on failure; the floor of 1 keeps the divisor positive and the unsigned cast
  // from wrapping. At 100 ticks per second a tick is 10 ms.
  explicit ProcProbe(std::string root)
      : root_(std::move(root)), tick_(Duration(std::chrono::seconds(1)) / std::max<long>(1, sysconf(_SC_CLK_TCK))),
        page_size_(static_cast<std::uint64_t>(std::max<long>(1, sysconf(_SC_PAGESIZE)))) {}

  int CurrentProcessId() override { return static_cast<int>(::getpid()); }

  std::optional<std::vector<ProcessEntry>> ProcessSnapshot() override {
    DIR* dir = ::opendir(root_.c_str());
    if (dir == nullptr) return std::nullopt;
    std::vector<ProcessEntry> entries;
    while (dirent* d = ::readdir(dir)) {
      // The proc root also lists names such as "meminfo", which are no processes.
      auto pid = ParsePid(d->d_name);
      if (!pid) continue;
      auto stat = ReadStat(*pid);
      if (!stat || stat->size() < 2) continue;  // ended meanwhile
      auto ppid = ParseNumber<int>((*stat)[1]);
      if (!ppid) continue;
      entries.push_back({*pid, *ppid});
    }
    ::closedir(dir);
    return entries;
  }

  std::optional<ProcessTimes> GetProcessTimes(int pid) override {
    auto stat = ReadStat(pid);
    // An index is the proc(5) field number less 3, so reading field 15 needs 13 entries.
    if (!stat || stat->size() < 13) return std::nullopt;
    auto utime = ParseNumber<std::uint64_t>((*stat)[11]);  // field 14
    auto stime = ParseNumber<std::uint64_t>((*stat)[12]);  // field 15
    if (!utime || !stime) return std::nullopt;
    return ProcessTimes{tick_ * static_cast<std::int64_t>(*utime), tick_ * static_cast<std::int64_t>(*stime)};
  }

  // statm counts in pages, the second number being the resident ones: 2560 pages of 4096 bytes
  // give 10485760.
  std::optional<std::uint64_t> GetWorkingSet(int pid) override {
    auto text = ReadSmallFile(root_ + "/" + std::to_string(pid) + "/statm");
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    std::uint64_t size = 0, resident = 0;
    if (!(in >> size >> resident)) return std::nullopt;
    return resident * page_size_;
  }

  std::optional<SystemTimes> GetSystemTimes() override {
    auto text = ReadSmallFile(root_ + "/stat");
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    std::string label;
    if (!(in >> label) || label != "cpu") return std::nullopt;
    // user nice system idle iowait irq softirq steal (guest time is already
    // part of user time).
    std::uint64_t v[8] = {};
    for (int i = 0; i < 4; ++i) {
      if (!(in >> v[i])) return std::nullopt;
    }
    // These columns are optional. A shorter line runs into the next line's label, which does not
    // parse as a number, and the rest stay zero.
    for (int i = 4; i < 8 && (in >> v[i]); ++i) {
    }
    const std::uint64_t idle = v[3] + v[4];
    const std::uint64_t user = v[0] + v[1];
    // With ticks 100 5 50 800 20 3 2 0, idle is 820, user 105 and kernel 875. Kernel plus user is
    // then the total of 980, and taking off idle leaves 160 busy.
    const std::uint64_t kernel = idle + v[2] + v[5] + v[6] + v[7];
    auto d = [&](std::uint64_t ticks) { return tick_ * static_cast<std::int64_t>(ticks); };
    return SystemTimes{d(idle), d(kernel), d(user)};
  }

  std::optional<std::uint64_t> GetAvailablePhysicalMemory() override {
    auto text = ReadSmallFile(root_ + "/meminfo");
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    std::string key, unit;
    std::uint64_t value = 0;
    while (in >> key >> value) {
      // Drops the rest of the line, so that lines with and without a unit both leave the next key
      // in place. The values used here are in kB, hence the factor 1024.
      std::getline(in, unit);
      if (key == "MemAvailable:") return value * 1024;
    }
    return std::nullopt;
  }

 private:
  std::optional<std::vector<std::string>> ReadStat(int pid) {
    auto text = ReadSmallFile(root_ + "/" + std::to_string(pid) + "/stat");
    if (!text) return std::nullopt;
    return StatFields(*text);
  }

  const std::string root_;
  const Duration tick_;
  const std::uint64_t page_size_;
};

}  // namespace

std::shared_ptr<SystemProbe> NewProcProbe(std::string proc_root) {
  return std::make_shared<ProcProbe>(std::move(proc_root));
}

// The root comes first even when the snapshot does not list it. With root 1 and (pid, parent)
// entries (2,1), (3,1), (4,2) the result is 1, 2, 4, 3.
std::vector<int> BuildProcessTree(int root, const std::vector<ProcessEntry>& snapshot) {
  std::unordered_map<int, std::vector<int>> children;
  for (const ProcessEntry& e : snapshot) {
    if (e.ParentPid == 0) continue;
    children[e.ParentPid].push_back(e.Pid);
  }
  std::vector<int> tree{root};
  std::unordered_set<int> seen{root};
  // Depth first without recursion: a stack of (parent, next child index).
  std::vector<std::pair<int, std::size_t>> stack{{root, 0}};
  while (!stack.empty()) {
    auto& [parent, next] = stack.back();
    auto it = children.find(parent);
    if (it == children.end() || next >= it->second.size()) {
      stack.pop_back();
      continue;
    }
    // The index moves on before the push below, which may reallocate the stack and leave `parent`
    // and `next` dangling.
    int child = it->second[next++];
    // With entries (5,1) and (1,5) and root 1, the walk meets 1 again below 5 and drops it, giving
    // 1, 5.
    if (!seen.insert(child).second) continue;
    tree.push_back(child);
    stack.emplace_back(child, 0);
  }
  return tree;
}

}  // namespace qv::service::stall_detector
