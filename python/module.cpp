// The _lorimet extension module: initialised in two phases through one execution step.
#include <Python.h>

#include "app/version.hpp"

namespace {

PyObject* version(PyObject*, PyObject*) {
  return PyUnicode_FromStringAndSize(lorimet::kVersion.data(),
                                     static_cast<Py_ssize_t>(lorimet::kVersion.size()));
}

int exec_module(PyObject* module) {
  PyObject* v = version(nullptr, nullptr);
  if (v == nullptr) return -1;
  int rc = PyModule_AddObjectRef(module, "__version__", v);
  Py_DECREF(v);
  return rc;
}

PyMethodDef methods[] = {
    {"version", version, METH_NOARGS,
     "version()\n--\n\nThe version of the Lorimet this wheel carries."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_lorimet", "", 0, methods, slots, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__lorimet() {
  return PyModuleDef_Init(&module_def);
}
