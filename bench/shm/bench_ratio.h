/*
 * Runs the registered benchmarks and then prints, for each pair of
 * benchmark names given, the ratio of the peer's time to ours (above 1.0
 * means we are faster).
 */
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

class ratio_reporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            /* with repetitions, the mean stands for the benchmark */
            bool mean = r.run_type == Run::RT_Aggregate && r.aggregate_name == "mean";
            if (r.run_type != Run::RT_Iteration && !mean)
                continue;
            /* A benchmark timed by real or manual time measures work done
             * elsewhere (another process, a timed section): keep its own
             * clock. Otherwise CPU time, which a shared machine distorts
             * less than wall time. */
            bool own_clock = !r.run_name.time_type.empty();
            ns_per_iter[r.run_name.str()] = own_clock ? r.GetAdjustedRealTime() : r.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> ns_per_iter;
};

/* pairs: {ours, peer} benchmark names; prints "name: ratio" lines. */
inline int bench_main_with_ratios(int argc, char **argv,
                                  const std::vector<std::pair<std::string, std::string>> &pairs)
{
    benchmark::Initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    printf("\nratios (peer time / our time; >= 1.0 means at least as fast as the peer)\n");
    for (auto &[ours, peer] : pairs) {
        auto a = rep.ns_per_iter.find(ours), b = rep.ns_per_iter.find(peer);
        if (a == rep.ns_per_iter.end() || b == rep.ns_per_iter.end())
            continue;
        printf("  %-40s vs %-40s %6.2fx\n", ours.c_str(), peer.c_str(), b->second / a->second);
    }
    benchmark::Shutdown();
    return 0;
}
