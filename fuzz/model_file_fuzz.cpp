// The bytes as a TOML model file of the command, read into a fit request: every key,
// block and name check of the request reader, the formulas and restrictions in it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/input_file.h"
#include "minihost/cli/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = fuzzing::inputPath("model", ".toml");
    if (!fuzzing::writeInput(path, data, size)) return 0;
    const fuzzing::RemovedOnReturn removal{path};
    cli::FitArguments arguments;
    arguments.modelFile = path;
    cli::FitRequest request;
    std::string error;
    cli::buildRequest(arguments, request, error);
    return 0;
}
