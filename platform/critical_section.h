// A critical section in storage that C code can hold: the type of the exported Atomic64CS.
// Threads: any thread may enter and leave; init and destroy run at module load and unload.
// This header includes no system header; the storage is laid out by the port.
#pragma once

#include <cstdint>

// Opaque storage of one critical section (a mutex on this port).
struct PLATFORM_CRITICAL_SECTION {
  alignas(16) unsigned char opaque[64];
};

namespace platform {

void criticalSectionInit(PLATFORM_CRITICAL_SECTION* cs);
void criticalSectionDelete(PLATFORM_CRITICAL_SECTION* cs);
// Blocks until the section is free. Hold it only for a few instructions, never across a wait.
void criticalSectionEnter(PLATFORM_CRITICAL_SECTION* cs);
void criticalSectionLeave(PLATFORM_CRITICAL_SECTION* cs);

}  // namespace platform
