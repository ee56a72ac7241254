#include "random/generator_families.h"

#include "random/mersenne_twister.h"

void genInstallXor64(GeneratorDescriptor* d) { rngInstallMtHybrid(d); }
void genInstallXor128(GeneratorDescriptor* d) { rngInstallMtHybrid(d); }
void genInstallXor1024(GeneratorDescriptor* d) { rngInstallMtHybrid(d); }
void genInstallXor4096(GeneratorDescriptor* d) { rngInstallMtHybrid(d); }
void genInstallXorgens(GeneratorDescriptor* d) { rngInstallMtHybrid(d); }
void genInstallFry2x64(GeneratorDescriptor* d) { rngInstallMtHybrid(d); }
void genInstallFry2x32(GeneratorDescriptor* d) { rngInstallMtHybrid(d); }
void genInstallFry4x64(GeneratorDescriptor* d) { rngInstallMtHybrid(d); }
void genInstallRdrand(GeneratorDescriptor* d) { rngInstallMtHybrid(d); }
void genInstallSubkey32(GeneratorDescriptor* d) { rngInstallMtHybrid(d); }
void genInstallSubkey64(GeneratorDescriptor* d) { rngInstallMtHybrid(d); }
void genInstallTreska(GeneratorDescriptor* d) { rngInstallMtHybrid(d); }
void genInstallPcg32i(GeneratorDescriptor* d) { rngInstallMtHybrid(d); }
void genInstallPcg64i(GeneratorDescriptor* d) { rngInstallMtHybrid(d); }
void genInstallMh3(GeneratorDescriptor* d) { rngInstallMtHybrid(d); }
void genInstallMt64(GeneratorDescriptor* d) { rngInstallMtHybrid(d); }
