// Targets whose code under test reads a file: the input is written to a file of the
// process's own (so that runs side by side never share one), written for every input
// and removed when the input is done.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace fuzzing {

// /tmp/varnix_fuzz_<name>_<process id><extension>
inline std::string inputPath(const char* name, const char* extension)
{
    return "/tmp/varnix_fuzz_" + std::string(name) + "_" + std::to_string(getpid()) + extension;
}

// Writes the bytes as the whole file; false when it cannot be written.
inline bool writeInput(const std::string& path, const uint8_t* data, size_t size)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && written;
}

// Removes the input's file when the input is done, so that a run leaves none behind.
struct RemovedOnReturn {
    const std::string& path;
    ~RemovedOnReturn() { std::remove(path.c_str()); }
};

}  // namespace fuzzing
