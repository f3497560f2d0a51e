#pragma once
// Shared pieces of the extension module: text conversion, error conversion and the result
// classes (Entry, Hit, Commit, Merge), which Python code cannot instantiate.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/entry.hpp"
#include "core/error.hpp"

namespace lorimet::python {

PyObject* from_text(std::string_view text);

// Sets the Python exception for a C++ one in flight: std::bad_alloc is MemoryError, anything
// else RuntimeError with its text. Call only inside a catch block.
void raise_current_exception() noexcept;

// Every function Python calls goes through guard<fn>: no C++ exception ever unwinds through
// the interpreter's frames (it would abort the process); it becomes a Python exception and the
// call fails with nullptr (or -1).
template <auto Fn>
struct Guard;
template <class R, class... A, R (*Fn)(A...)>
struct Guard<Fn> {
  static R call(A... args) noexcept {
    try {
      return Fn(args...);
    } catch (...) {
      raise_current_exception();
    }
    if constexpr (std::is_pointer_v<R>) {
      return nullptr;
    } else {
      return -1;
    }
  }
};
template <auto Fn>
inline constexpr auto guard = &Guard<Fn>::call;

// Raises TypeError "argument '{param}': expected {expected}, got '{type}'"; returns false.
bool wrong_type(const char* param, PyObject* obj, const char* expected);

// Raises the Python exception for an engine error: KeyError for a missing branch or commit,
// ValueError otherwise, with the error's text as the one argument. Returns nullptr.
PyObject* raise(const lorimet::core::error::Error& error);

// The module's state: strong references to its result classes. A Database reaches them
// through its own class's module, so deleting a class from the module or importing the module
// a second time never leaves a database making objects of a class that is gone.
struct ResultTypes {
  PyTypeObject* entry;
  PyTypeObject* hit;
  PyTypeObject* commit;
  PyTypeObject* merge;
};
int traverse_types(PyObject* module, visitproc visit, void* arg);
int clear_types(PyObject* module);

// The result classes of the module that made `database`'s class.
const ResultTypes& result_types(PyObject* database);

// Adds Database, Entry, Hit, Commit and Merge to the module, in that order.
int add_types(PyObject* module);

// Result objects; each returns a new reference or nullptr with an exception set.
PyObject* make_entry(const ResultTypes& types, const lorimet::core::entry::Entry& entry);
PyObject* make_hit(const ResultTypes& types, std::string_view key, float score);
PyObject* make_commit(const ResultTypes& types, const std::string& id_hex, std::uint64_t seq,
                      const std::optional<std::string>& message);
// A Merge in two steps: new_merge makes the object before the merge runs, fill_merge fills it
// afterwards without allocating, so a merge that happened is never reported as failed.
PyObject* new_merge(const ResultTypes& types);
void fill_merge(PyObject* merge, std::string_view kind, std::vector<std::string> changed,
                std::vector<std::string> conflicts, std::span<const std::uint8_t, 32> head);

// The Database class is made in database.cpp.
PyObject* make_database_type(PyObject* module);

}  // namespace lorimet::python
