// The random-number layer's interface to the other subsystems: random streams with
// their variates, and the generator descriptors and families they are built from.
#pragma once
#include <cstdint>

#include "random/descriptor.h"
#include "random/generator_families.h"
#include "random/mersenne_twister.h"
#include "random/messages.h"
#include "random/seeds.h"
#include "random/stream.h"
#include "random/variates.h"
