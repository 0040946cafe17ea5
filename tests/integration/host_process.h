// orvante-host as a child process for the host tests: the shared runner of tests/support, under
// the name these tests use. One test thread owns a HostProcess.
#pragma once

#include "tests/support/child_process.h"

namespace orvante::test {

using HostProcess = ChildProcess;

}  // namespace orvante::test
