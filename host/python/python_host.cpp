// Embedded CPython on the host's Python thread: sets up the interpreter, loops on
// PythonIterator, evaluates each request and hands the reply back with the next call.
// Threads: the PythonHost's own thread does all of the Python work, holding the GIL except
// while it waits in PythonIterator; the owning thread only starts and joins it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "host/python/python_host.h"

#include <cstdio>
#include <mutex>
#include <optional>

namespace orvante::host {

namespace {

// One interpreter per process at a time.
std::mutex interpreterInUse;

// The evaluator: compiled once per interpreter. Returns bytes, or None for "nothing".
constexpr const char* kEvaluator = R"PY(
_namespace = {"__name__": "__plc__"}

def evaluate(source):
    try:
        text = source.decode("utf-8", "surrogateescape")
        try:
            code = compile(text, "<plc>", "eval")
        except SyntaxError:
            exec(compile(text, "<plc>", "exec"), _namespace)
            return None
        result = str(eval(code, _namespace))
    except BaseException as error:
        message = str(error)
        result = type(error).__name__ + (": " + message if message else "")
    try:
        return result.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:
        return result.encode("utf-8", "backslashreplace")
)PY";

// Holds the evaluate function of the helper module; GIL held by the caller.
class Evaluator {
 public:
  bool setUp() {
    PyObject* module = PyModule_New("orvante_plc_bridge");
    if (module == nullptr) return false;
    PyObject* dict = PyModule_GetDict(module);  // borrowed
    PyDict_SetItemString(dict, "__builtins__", PyEval_GetBuiltins());
    PyObject* ran = PyRun_String(kEvaluator, Py_file_input, dict, dict);
    if (ran == nullptr) {
      PyErr_Print();
      Py_DECREF(module);
      return false;
    }
    Py_DECREF(ran);
    evaluate_ = PyDict_GetItemString(dict, "evaluate");  // borrowed
    Py_XINCREF(evaluate_);
    module_ = module;
    return evaluate_ != nullptr;
  }

  ~Evaluator() {
    Py_XDECREF(evaluate_);
    Py_XDECREF(module_);
  }

  // The reply text for `source`, or nullopt for "nothing".
  std::optional<std::string> evaluate(const char* source) {
    PyObject* bytes = PyBytes_FromString(source);
    PyObject* result = bytes != nullptr ? PyObject_CallOneArg(evaluate_, bytes) : nullptr;
    Py_XDECREF(bytes);
    std::optional<std::string> reply;
    if (result == nullptr) {
      // Only a failure of the evaluator itself (out of memory) reaches here.
      PyErr_Clear();
      reply = "error: the evaluation failed";
    } else if (PyBytes_Check(result)) {
      reply = std::string(PyBytes_AS_STRING(result), PyBytes_GET_SIZE(result));
    }
    Py_XDECREF(result);
    return reply;
  }

 private:
  PyObject* module_ = nullptr;
  PyObject* evaluate_ = nullptr;
};

}  // namespace

PythonHost::PythonHost(PythonIteratorFunction iterator)
    : iterator_(iterator), thread_([this] { run(); }) {}

PythonHost::~PythonHost() { join(); }

void PythonHost::join() {
  if (thread_.joinable()) thread_.join();
}

bool PythonHost::started() const {
  setup_.wait(0, std::memory_order_acquire);
  return setup_.load(std::memory_order_acquire) > 0;
}

void PythonHost::run() {
  std::lock_guard<std::mutex> one(interpreterInUse);
  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  config.install_signal_handlers = 0;  // the host process owns its signals
  PyStatus status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) {
    std::fprintf(stderr, "python host: interpreter set-up failed: %s\n",
                 status.err_msg != nullptr ? status.err_msg : "?");
    setup_.store(-1, std::memory_order_release);
    setup_.notify_all();
    return;
  }
  {
    Evaluator evaluator;
    bool ready = evaluator.setUp();
    setup_.store(ready ? 1 : -1, std::memory_order_release);
    setup_.notify_all();
    if (ready) {
      // The reply of the previous request must stay valid during the call that hands it in.
      std::optional<std::string> reply;
      for (;;) {
        void* identity = nullptr;
        char* source;
        Py_BEGIN_ALLOW_THREADS
        source = iterator_(reply ? reply->data() : nullptr, &identity);
        Py_END_ALLOW_THREADS
        if (source == nullptr) break;
        reply = evaluator.evaluate(source);
        evaluations_.fetch_add(1, std::memory_order_release);
      }
    }
  }
  Py_FinalizeEx();
}

}  // namespace orvante::host
