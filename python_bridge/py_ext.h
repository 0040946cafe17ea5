// Hooks of the Python bridge that the runtime calls: start-up, start and end of each cycle,
// shutdown. Until the bridge is built they stand empty and are not exported.
#pragma once

#include "runtime/orvante_export.h"

ORVANTE_INTERNAL int __init_py_ext(int argc, char** argv);
ORVANTE_INTERNAL void __retrieve_py_ext(void);
ORVANTE_INTERNAL void __publish_py_ext(void);
ORVANTE_INTERNAL void __cleanup_py_ext(void);
