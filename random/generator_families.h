// Installers of the generator families beyond the 32-bit Mersenne Twister. Each
// fills a descriptor with its method's identity and operations (the flags and sizes
// it installs are listed beside it). Each family lives in a file of its own: the
// xorshift variants in xorshift.cpp, XORGENS in xorgens.cpp, RDRAND in hardware.cpp,
// the Subtract-Key pair in subtract_key.cpp, TRESKA in legacy31.cpp, the PCG pair in
// pcg.cpp, MH3 in murmur.cpp, MT64 in mersenne_twister64.cpp, the three Threefry
// families in threefry.cpp.
#pragma once

struct GeneratorDescriptor;

void genInstallXor64(GeneratorDescriptor* d);    // XOR64, flags 0x1017, 8 state bytes, 64-bit output
void genInstallXor128(GeneratorDescriptor* d);   // XOR128, 0x1017, 16 bytes, 64-bit
void genInstallXor1024(GeneratorDescriptor* d);  // XOR1024, 0x1017, 128 bytes, 64-bit
void genInstallXor4096(GeneratorDescriptor* d);  // XOR4096, 0x1017, 512 bytes, 64-bit
void genInstallXorgens(GeneratorDescriptor* d);  // XORGENS, 0x1013, 512 bytes, 64-bit
void genInstallFry2x64(GeneratorDescriptor* d);  // FRY2X64, 0x1557, 16 bytes, 64-bit, keyed
void genInstallFry2x32(GeneratorDescriptor* d);  // FRY2X32, 0xAAF, 8 bytes, 32-bit, keyed
void genInstallFry4x64(GeneratorDescriptor* d);  // FRY4X64, 0x1557, 32 bytes, 64-bit, keyed
void genInstallRdrand(GeneratorDescriptor* d);   // RDRAND, 0x3801, no state, no seed
void genInstallSubkey32(GeneratorDescriptor* d); // SUBKEY32, 0x82F, 4 bytes, 32-bit, keyed
void genInstallSubkey64(GeneratorDescriptor* d); // SUBKEY64, 0x1057, 8 bytes, 64-bit, keyed
void genInstallTreska(GeneratorDescriptor* d);   // TRESKA, 0x80A, 4 bytes, 31-bit
void genInstallPcg32i(GeneratorDescriptor* d);   // PCG32I, 0x82F, 4 bytes, 32-bit, key below 2^31
void genInstallPcg64i(GeneratorDescriptor* d);   // PCG64I, 0x1057, 8 bytes, 64-bit, key below 2^63
void genInstallMh3(GeneratorDescriptor* d);      // MH3, 0x1017, 8 bytes, 64-bit
void genInstallMt64(GeneratorDescriptor* d);     // MT64, 0x1157, 2496 bytes, 64-bit, keyed
