// A Google Benchmark reporter that keeps every run's time per name, so a
// benchmark program can print its own summary table after the usual output.
// The library's and the tool's benchmarks both use it, as source.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace bench {

class Collecting : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration)
                continue;
            std::string name = run.benchmark_name();
            for (const char *suffix :
                 {"/iterations:", "/min_time:", "/repeats:", "/real_time", "/manual_time"})
                if (auto at = name.find(suffix); at != std::string::npos)
                    name.erase(at);
            const double t = run.real_accumulated_time / static_cast<double>(run.iterations);
            auto &mine = repetitions[name].emplace_back();
            for (const auto &[counter_name, counter] : run.counters)
                mine[counter_name] = counter.value;
            auto [it, fresh] = seconds.emplace(name, t);
            if (!fresh && t >= it->second)
                continue;
            it->second = t;
            for (const auto &[counter_name, counter] : run.counters)
                counters[name][counter_name] = counter.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Real (or manual) time of one iteration, in seconds, by benchmark name
    // without its option suffixes; the fastest of repeated runs, with its
    // counters.
    std::map<std::string, double> seconds;
    std::map<std::string, std::map<std::string, double>> counters;
    // The counters of every repetition, in the order they ran.
    std::map<std::string, std::vector<std::map<std::string, double>>> repetitions;

    // By benchmark name: the counters of the repetition whose `key` counter is
    // the median of the repetitions (the lower middle one of an even count).
    std::map<std::string, std::map<std::string, double>> median_by(const std::string &key) const {
        std::map<std::string, std::map<std::string, double>> out;
        for (auto [name, runs] : repetitions) {
            std::erase_if(runs, [&](const auto &r) { return !r.count(key); });
            if (runs.empty())
                continue;
            std::sort(runs.begin(), runs.end(),
                      [&](const auto &a, const auto &b) { return a.at(key) < b.at(key); });
            out[name] = runs[(runs.size() - 1) / 2];
        }
        return out;
    }
};

}  // namespace bench
