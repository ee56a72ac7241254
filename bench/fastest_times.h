// The fastest wall time per benchmark iteration of each pass on each worker count in a
// run of a benchmark program, for the ratios it prints at its end (a pass against
// another, 4 workers against 1).
#pragma once
#include <algorithm>
#include <map>
#include <string>

namespace benchtime {

class FastestTimes {
public:
    // Keeps `seconds` for the pass on `workers` when it is the fastest so far.
    void record(const std::string& pass, int workers, double seconds)
    {
        auto [kept, first] = seconds_[pass].try_emplace(workers, seconds);
        if (!first) kept->second = std::min(kept->second, seconds);
    }

    // The fastest seconds of the pass on `workers`; 0 when it did not run.
    double at(const std::string& pass, int workers) const
    {
        const auto found = seconds_.find(pass);
        if (found == seconds_.end()) return 0.0;
        const auto w = found->second.find(workers);
        return w == found->second.end() ? 0.0 : w->second;
    }

private:
    std::map<std::string, std::map<int, double>> seconds_;
};

}  // namespace benchtime
