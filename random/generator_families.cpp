/*
 * Forwards three installers to the hybrid 32-bit Mersenne Twister, so each descriptor receives
 * that twister's identity, flags and operations.
 */
#include "random/generator_families.h"

#include "random/mersenne_twister.h"

// Families not built yet install MTHYBRID.
void genInstallFry2x64(GeneratorDescriptor* d) { rngInstallMtHybrid(d); }
void genInstallFry2x32(GeneratorDescriptor* d) { rngInstallMtHybrid(d); }
void genInstallFry4x64(GeneratorDescriptor* d) { rngInstallMtHybrid(d); }
