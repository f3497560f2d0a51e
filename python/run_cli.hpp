#pragma once
// `run_cli`: the whole `lorimet` command, run on the caller's argument vector.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace lorimet::python {

PyObject* run_cli(PyObject* module, PyObject* argv);

inline constexpr const char* kRunCliDoc =
    "run_cli(argv)\n--\n\n"
    "Run the `lorimet` command, and return its exit status.\n\n"
    "This is the command the package puts on the path: it runs the very code\n"
    "of the installed command, so there is one command surface however the\n"
    "package was installed.";

}  // namespace lorimet::python
