// Every test program starts with the task engine's default kernels registered, as the
// host's first instance registers them before any pass: tests that drive the subsystems'
// kernels without an instance, and fixtures that install their own kernels before they
// create one, find the defaults in place. (The command's tests load the shared library,
// which no such program has touched, so that its first creation registers them itself.)
#include <gtest/gtest.h>

#include "extension/extension.h"

namespace {

class DefaultKernels : public ::testing::Environment {
public:
    void SetUp() override { extRegisterTaskKernels(); }
};

[[maybe_unused]] const ::testing::Environment* const g_defaultKernels =
    ::testing::AddGlobalTestEnvironment(new DefaultKernels);

}  // namespace
