// The data source reads a large file in chunks, one thread each: the bytes of a regular
// file in ranges, the line bound and the rows in chunks of whole lines.
#include <algorithm>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "minihost/data_source/data_source.h"
#include "minihost/data_source/internal.h"

namespace mh::ds {

namespace {

// With no count asked for, at most this many threads read a file: beyond it the
// memory's bandwidth, not the processors, bounds the reading.
constexpr size_t kMostAutomaticThreads = 8;

}  // namespace

size_t readChunkCount(uint32_t asked, size_t bytes, uint64_t bytesPerThread)
{
    const size_t most = std::max<size_t>(bytes / std::max<uint64_t>(bytesPerThread, 1), 1);
    if (asked > 0) return std::min<size_t>(asked, most);
    const size_t processors = std::max<size_t>(std::thread::hardware_concurrency(), 1);
    return std::min({most, processors, kMostAutomaticThreads});
}

std::vector<size_t> lineChunks(const char* data, size_t from, size_t to, size_t count)
{
    std::vector<size_t> bounds{from};
    const size_t bytes = to - from;
    for (size_t c = 1; c < count; ++c) {
        // The first line start at or after the chunk's share of the bytes, and past the
        // last bound: chunks never split a line and are never empty.
        const size_t nominal = std::max(from + bytes / count * c + std::min(c, bytes % count), bounds.back() + 1);
        if (nominal >= to) break;
        const auto* feed = static_cast<const char*>(std::memchr(data + nominal - 1, '\n', to - nominal + 1));
        if (!feed || static_cast<size_t>(feed - data) + 1 >= to) break;
        bounds.push_back(static_cast<size_t>(feed - data) + 1);
    }
    bounds.push_back(to);
    return bounds;
}

void runChunks(size_t count, const std::function<void(size_t)>& task, const std::function<void(size_t)>& beforeStart)
{
    std::vector<std::exception_ptr> failures(count);
    const auto run = [&](size_t c) {
        try {
            task(c);
        } catch (...) {
            failures[c] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(count > 0 ? count - 1 : 0);
    size_t started = 1;  // chunk 0 runs on the calling thread
    for (; started < count; ++started) {
        // A thread that cannot be started (no more threads, or no memory for one)
        // leaves the rest to the calling thread.
        try {
            if (beforeStart) beforeStart(started);
            threads.emplace_back(run, started);
        } catch (...) {
            break;
        }
    }
    if (count > 0) run(0);
    for (size_t c = started; c < count; ++c) run(c);
    for (std::thread& t : threads) t.join();
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

}  // namespace mh::ds
