// The bytes as a TOML model file of the command, read into a fit request: every key,
// block and name check of the request reader, the formulas and restrictions in it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "minihost/cli_request.h"

namespace {

const std::string& modelPath()
{
    static const std::string path = "/tmp/varnix_fuzz_model_" + std::to_string(getpid()) + ".toml";
    return path;
}

bool writeFile(const std::string& path, const uint8_t* data, size_t size)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!writeFile(modelPath(), data, size)) return 0;
    cli::FitArguments arguments;
    arguments.modelFile = modelPath();
    cli::FitRequest request;
    std::string error;
    cli::buildRequest(arguments, request, error);
    return 0;
}
