// Prints the benchmarks as usual, then a table of ratios: each "Group/ours"
// against every "Group/peer…" measured in the same run (below 1 is faster).
#pragma once

#include <benchmark/benchmark.h>
#include <cstdio>
#include <map>
#include <string>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                m_seconds[run.benchmark_name()] = run.GetAdjustedRealTime();
    }

    void PrintRatios() const {
        std::printf("\nratio (ours / peer, lower is better)\n");
        for (const auto& [name, ours] : m_seconds) {
            const size_t slash = name.find("/ours");
            if (slash == std::string::npos)
                continue;
            const std::string group = name.substr(0, slash);
            for (const auto& [peerName, peer] : m_seconds)
                if (peerName.rfind(group + "/peer", 0) == 0)
                    std::printf("  %-20s %6.2f  (vs %s)\n", group.c_str(), ours / peer,
                                peerName.substr(group.size() + 6).c_str());
        }
    }

private:
    std::map<std::string, double> m_seconds;
};

// Runs the benchmarks the command line selects and closes with the ratio table.
inline int RunBenchmarksWithRatios(int& argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
