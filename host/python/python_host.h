// Host side of the Python bridge: an embedded CPython interpreter on a thread of its own that
// loops on the module's PythonIterator, evaluates each source text and answers with the text of
// the result (or of the exception). Used by the tests and by host programs; it knows the module
// only through the PythonIterator entry point it is given (found with dlsym by the host).
// Threads: construct, join and destroy on any one host thread; the Python thread is private.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace orvante::host {

// The module's host-side entry point (see python_bridge/py_ext.h).
using PythonIteratorFunction = char* (*)(char* reply, void** identity);

// How one source text is evaluated (on the Python thread; public for the tests):
//  - an expression is evaluated and answered with str() of its value ("6*7" -> "42");
//  - statements ("import math", "x = 3") are executed and answered with nothing (null reply);
//  - any exception, a syntax error included, is answered with its one-line text
//    ("SyntaxError: invalid syntax (<plc>, line 1)"), and the loop goes on; so does SystemExit.
// All requests share one namespace, so a statement's names are seen by later requests. The
// source bytes are taken as UTF-8 (undecodable bytes are kept as escapes) and the reply is
// UTF-8; the module keeps its first 126 bytes. A reply holding a NUL character ends there.
class PythonHost {
 public:
  // Starts the Python thread, which initialises the interpreter and loops until the iterator
  // returns null (the module shut down). Only one PythonHost may run at a time in a process.
  explicit PythonHost(PythonIteratorFunction iterator);
  ~PythonHost();  // joins
  PythonHost(const PythonHost&) = delete;
  PythonHost& operator=(const PythonHost&) = delete;

  // Blocks until the Python thread has ended (after the module's shutdown).
  void join();
  // Requests evaluated so far.
  uint64_t evaluations() const { return evaluations_.load(std::memory_order_acquire); }
  // Waits for the interpreter's set-up; false when it failed (the thread then ends without a
  // call). True says only that the set-up is done: the thread's first PythonIterator call may
  // still be to come, so the caller cannot assume the thread already waits for a request.
  bool started() const;

 private:
  void run();

  PythonIteratorFunction iterator_;
  std::atomic<uint64_t> evaluations_{0};
  std::atomic<int> setup_{0};  // 0 pending, 1 running, -1 failed
  std::thread thread_;
};

}  // namespace orvante::host
