#pragma once
// A console reporter that keeps the best throughput of every benchmark for a
// closing table. With --benchmark_repetitions the best repetition counts,
// which is the one least disturbed by other work on the machine.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qvbench {

class CBestThroughputReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end() || run.error_occurred || run.run_type != Run::RT_Iteration)
        continue;
      double& best = m_mbps[run.run_name.str()];
      best = std::max(best, it->second.value / 1e6);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The best MB/s of the named benchmark; none where it had no run that
  // succeeded.
  std::optional<double> Find(const std::string& name) const {
    auto it = m_mbps.find(name);
    if (it == m_mbps.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, double> m_mbps;
};

}  // namespace qvbench
