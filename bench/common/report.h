// What the benchmark programs share for their reports: a log that keeps the
// components' lines out of them, and a reporter that keeps every benchmark's
// rate for the summary printed after the runs.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/log.h"

namespace qv::bench {

// Drops every log line.
class NullLog final : public LogOutput {
 public:
  void WriteLine(std::string_view) override {}
};

// Keeps items_per_second of every run, by benchmark name; with repetitions
// (--benchmark_repetitions=N on a busy machine) the median stands for the
// benchmark.
class RateCollector final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it == run.counters.end()) continue;
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") {
          rates[name] = it->second.value;
          medians_.insert(name);
        }
      } else if (!medians_.contains(name)) {
        rates[name] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The rate of the first benchmark whose name starts with `prefix`; 0 when
  // there is none.
  double Rate(const std::string& prefix) const {
    for (const auto& [name, rate] : rates) {
      if (name.starts_with(prefix)) return rate;
    }
    return 0;
  }
  std::map<std::string, double> rates;

 private:
  std::set<std::string> medians_;
};

}  // namespace qv::bench
