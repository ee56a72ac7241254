// Pieces of the host shared between its source files.
#pragma once
#include <string>

#include "host/kernel.h"

namespace mh {

bool injectedAllocationFailure();
bool injectedPoolFailure();

// Kernel slots implemented in their own files.
Pool* kernelCreatePool(KernelOps* kernel, const PoolSpec* spec, Journal* parent, const char* name);
Journal* kernelOpenJournal(KernelOps* kernel, const JournalSpec* spec, Journal* parent, const char* name);
Status kernelNameValueGet(KernelOps* kernel, const char16_t* key, int64_t keyLength, int32_t type, void* value,
                          uint64_t* size);
Status kernelNameValueSet(KernelOps* kernel, const char16_t* key, int64_t keyLength, int32_t one, int32_t type,
                          const void* value, int64_t size, uint64_t, uint64_t);
uint8_t kernelNameValueExists(KernelOps* kernel, const char16_t* key, int64_t keyLength);
Status kernelQuerySystem(int32_t kind, void* out, uint32_t flags);
Status kernelFormatLocalized(KernelOps* kernel, const LocaleContext* context, const char16_t* format,
                             int64_t formatLength, char16_t* out, int64_t capacity, int64_t* outLength, uint64_t,
                             va_list args);
LocaleService* localeService();
SessionCodec* sessionCodec();
Journal* defaultJournal();

}  // namespace mh
