// A Google Benchmark reporter that keeps every run's time per name, so a
// benchmark program can print its own summary table after the usual output.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>

namespace corvane::bench {

class Collecting : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration)
                continue;
            std::string name = run.benchmark_name();
            if (auto at = name.find("/real_time"); at != std::string::npos)
                name.erase(at);
            seconds[name] = run.real_accumulated_time / static_cast<double>(run.iterations);
            for (const auto &[counter_name, counter] : run.counters)
                counters[name][counter_name] = counter.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Real time of one iteration, in seconds, by benchmark name.
    std::map<std::string, double> seconds;
    std::map<std::string, std::map<std::string, double>> counters;
};

}  // namespace corvane::bench
