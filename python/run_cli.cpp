// The command entry: the argument vector is taken while the interpreter lock is held, then the
// command runs with the lock released, so other Python threads go on meanwhile.
#include "python/run_cli.hpp"

#include <new>
#include <optional>
#include <string>
#include <vector>

#include "app/launch/host.hpp"
#include "app/run/run.hpp"
#include "python/types.hpp"
#include "support/stop_signals.hpp"

namespace lorimet::python {

namespace {

// A text in the file-system encoding, the way the interpreter would hand it to the system: a
// path that is not UTF-8 (surrogate escapes in sys.argv) comes back as its original bytes.
std::optional<std::string> fs_bytes(PyObject* text) {
  PyObject* bytes = PyUnicode_EncodeFSDefault(text);
  if (bytes == nullptr) return std::nullopt;
  char* data = nullptr;
  Py_ssize_t size = 0;
  std::optional<std::string> out;
  if (PyBytes_AsStringAndSize(bytes, &data, &size) == 0)
    out = std::string(data, static_cast<std::size_t>(size));
  Py_DECREF(bytes);
  return out;
}

// A sys attribute as file-system bytes; empty when it is missing or not a text.
std::string sys_text(PyObject* value) {
  if (value == nullptr || !PyUnicode_Check(value)) return {};
  auto out = fs_bytes(value);
  if (!out) PyErr_Clear();
  return out.value_or(std::string());
}

// What the host says of itself: sys.executable and sys.argv[0].
launch::Host host() {
  launch::Host h;
  h.executable = sys_text(PySys_GetObject("executable"));  // borrowed
  PyObject* argv = PySys_GetObject("argv");                // borrowed
  if (argv != nullptr && PyList_Check(argv) && PyList_Size(argv) > 0)
    h.argv0 = sys_text(PyList_GetItem(argv, 0));  // borrowed
  return h;
}

// Flushes the host's own streams first, so its earlier prints come before the command's lines.
void flush_host_streams() {
  for (const char* name : {"stdout", "stderr"}) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
    if (stream == nullptr || stream == Py_None) continue;
    PyObject* r = PyObject_CallMethod(stream, "flush", nullptr);
    if (r == nullptr)
      PyErr_Clear();
    else
      Py_DECREF(r);
  }
}

bool args_of(PyObject* argv, std::vector<std::string>& out) {
  if (PyUnicode_Check(argv) || !PySequence_Check(argv)) {
    return wrong_type("argv", argv, "a sequence of str");
  }
  const Py_ssize_t n = PySequence_Size(argv);
  if (n < 0) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_GetItem(argv, i);
    if (item == nullptr) return false;
    if (!PyUnicode_Check(item)) {
      const std::string param = "argv[" + std::to_string(i) + "]";
      wrong_type(param.c_str(), item, "str");
      Py_DECREF(item);
      return false;
    }
    auto bytes = fs_bytes(item);
    Py_DECREF(item);
    if (!bytes) return false;
    out.push_back(std::move(*bytes));
  }
  return true;
}

}  // namespace

PyObject* run_cli(PyObject*, PyObject* argv) {
  try {
    std::vector<std::string> args;
    if (!args_of(argv, args)) return nullptr;
    launch::record_host(host());
    flush_host_streams();
    // A command that runs until a signal ends it catches the three from here on, before the
    // interpreter lock is let go: while the command runs, the interpreter's handler would only
    // note a SIGINT for a host that does not run. One it noted just before is the host's: raised
    // there, and the command does not start.
    std::optional<support::stop_signals::Catching> catching;
    if (run::ends_on_stop_signals(args)) {
      catching.emplace();
      if (PyErr_CheckSignals() != 0) return nullptr;
    }
    std::uint8_t status = 1;
    Py_BEGIN_ALLOW_THREADS
    status = run::from_argv(args);
    Py_END_ALLOW_THREADS
    return PyLong_FromLong(status);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "the command failed inside");
    return nullptr;
  }
}

}  // namespace lorimet::python
