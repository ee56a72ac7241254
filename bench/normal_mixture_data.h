// The start and end of a benchmark program over one generated data set: the normal
// mixture of tests/support/mixture_rows.h written to a CSV file of the program's own
// (named for the program and the process, so that runs side by side do not share it),
// opened through our host's data source beside a quiet parent journal, the engine's
// kernel installed; after the benchmarks the source is closed, the journal released
// and the file removed.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "engine/kernel_access.h"
#include "minihost/minihost.h"
#include "tests/support/mixture_rows.h"

namespace benchdata {

struct NormalMixtureData {
    Journal* parent = nullptr;
    DataSource* source = nullptr;
};

// A count a program takes from its environment (its rows, say): the value of the
// variable when it is a positive count, else `fallback`.
inline int64_t countFromEnvironment(const char* variable, int64_t fallback)
{
    const char* given = variable ? std::getenv(variable) : nullptr;
    return given && std::atoll(given) > 0 ? std::atoll(given) : fallback;
}

// Runs the registered benchmarks over `rows` rows of the normal mixture, `data` filled
// before they start. The program's exit status: 1 when the data source cannot be
// opened, else 0.
inline int runOverNormalMixture(int argc, char** argv, const char* program, int64_t rows, NormalMixtureData* data)
{
    engSetKernel(mh::kernel());
    data->parent = mh::createJournal("bench", mh::Echo::None);
    const std::string path = "/tmp/varnix_" + std::string(program) + "_" + std::to_string(getpid()) + ".csv";
    mixrows::writeCsv(mixrows::makeNormalMixture(rows), path);
    data->source = mixrows::openSource(path);
    int status = 1;
    if (data->source) {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        mh::closeDataSource(data->source);
        data->source = nullptr;
        status = 0;
    }
    data->parent->release(data->parent);
    data->parent = nullptr;
    std::remove(path.c_str());
    return status;
}

}  // namespace benchdata
