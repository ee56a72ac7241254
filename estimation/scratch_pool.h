// A temporary pool "WORKPOOL" for the working arrays of one estimation step, released
// with everything it holds when the step's ScratchPool goes out of scope.
#pragma once
#include <cstdint>

#include "engine/kernel_access.h"

class ScratchPool {
public:
    ScratchPool()
    {
        KernelOps* kernel = engKernel();
        PoolSpec spec{};
        spec.flags = POOL_ENGINE;
        pool_ = kernel && kernel->createPool ? kernel->createPool(kernel, &spec, nullptr, "WORKPOOL") : nullptr;
    }
    ~ScratchPool()
    {
        if (pool_) pool_->release(pool_);
    }
    ScratchPool(const ScratchPool&) = delete;
    ScratchPool& operator=(const ScratchPool&) = delete;

    bool ready() const { return pool_ != nullptr; }
    // Null when the pool cannot give the block.
    double* doubles(uint64_t count) { return static_cast<double*>(bytes(count * sizeof(double))); }
    void* bytes(uint64_t count) { return pool_->allocate(pool_, count, ALLOC_ENGINE); }

private:
    Pool* pool_;
};
