#include "random/generator_families.h"

#include "random/mersenne_twister.h"

// Families not built yet install MTHYBRID.
void genInstallPcg32i(GeneratorDescriptor* d) { rngInstallMtHybrid(d); }
void genInstallPcg64i(GeneratorDescriptor* d) { rngInstallMtHybrid(d); }
void genInstallMh3(GeneratorDescriptor* d) { rngInstallMtHybrid(d); }
void genInstallMt64(GeneratorDescriptor* d) { rngInstallMtHybrid(d); }
