// A parameter's descriptor by its component, index in the block and kind, the rest zero.
#pragma once
#include <cstdint>

#include "engine/parameter_descriptor.h"

inline ParameterDescriptor parameterDescriptor(int32_t component, int32_t blockIndex, int32_t kind)
{
    ParameterDescriptor d{};
    d.component = component;
    d.blockIndex = blockIndex;
    d.kind = kind;
    return d;
}
