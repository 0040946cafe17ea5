// The one export macro of the module's C ABI.
// Every operation and data object that hosts find by name is declared with ORVANTE_EXPORT:
// C linkage, undecorated name, default visibility. Everything else is hidden by the build.
// Macros only; no thread enters this file.
#pragma once

#define ORVANTE_EXPORT extern "C" __attribute__((visibility("default")))

// A C-linkage name of the module that is not (yet) part of the exported ABI.
#define ORVANTE_INTERNAL extern "C" __attribute__((visibility("hidden")))
