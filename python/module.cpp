// The _lorimet extension module, under the stable ABI: the module object and its functions.
// Initialised in two phases through one execution step, which adds the classes, the
// functions and `__version__`, in that order.
#include "python/types.hpp"
#include "python/run_cli.hpp"

#include "support/version.hpp"

namespace {

using lorimet::python::from_text;

PyObject* version(PyObject*, PyObject*) { return from_text(lorimet::support::kVersion); }

int exec_module(PyObject* module) {
  if (lorimet::python::add_types(module) < 0) return -1;
  PyObject* v = version(nullptr, nullptr);
  if (v == nullptr) return -1;
  int rc = PyModule_AddObjectRef(module, "__version__", v);
  Py_DECREF(v);
  return rc;
}

PyMethodDef methods[] = {
    {"run_cli", lorimet::python::guard<lorimet::python::run_cli>, METH_O,
     lorimet::python::kRunCliDoc},
    {"version", lorimet::python::guard<version>, METH_NOARGS,
     "version()\n--\n\nThe version of the Lorimet this wheel carries."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(lorimet::python::guard<exec_module>)},
    {0, nullptr},
};

void free_module(void* module) { lorimet::python::clear_types(static_cast<PyObject*>(module)); }

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_lorimet",
    "",
    static_cast<Py_ssize_t>(sizeof(lorimet::python::ResultTypes)),
    methods,
    slots,
    lorimet::python::traverse_types,
    lorimet::python::clear_types,
    free_module,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__lorimet() {
  return PyModuleDef_Init(&module_def);
}
