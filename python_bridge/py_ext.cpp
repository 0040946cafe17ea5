// Placeholder hooks of the Python bridge; the request exchange unit replaces them.
#include "python_bridge/py_ext.h"

int __init_py_ext(int, char**) { return 0; }
void __retrieve_py_ext(void) {}
void __publish_py_ext(void) {}
void __cleanup_py_ext(void) {}
