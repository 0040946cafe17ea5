// orvante-host as a child process for the service tests (extra environment variables, a
// standard output that the test closes or that is closed from the start, a user to run as): the
// shared runner of tests/support, under the name these tests use. One test thread owns it.
#pragma once

#include "tests/support/child_process.h"

namespace orvante::test {

using ServiceProcess = ChildProcess;

}  // namespace orvante::test
