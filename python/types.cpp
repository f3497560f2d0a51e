/*
 * Builds the module's result classes and shared conversions. Each of Entry, Hit, Commit and Merge
 * is a heap class made from a spec and tied to the module, whose instances box one heap-allocated
 * C++ value. The box is filled by boxed_new and freed by boxed_dealloc. add_types creates Database
 * and then the four classes, keeping one strong reference in module state and putting another in
 * the module namespace. traverse_types and clear_types visit and drop the state references. The
 * make_* functions and new_merge reach the classes through a ResultTypes. new_merge and fill_merge
 * split a Merge into an allocating step and a non-allocating step.
 */
#include "python/types.hpp"

#include <new>
#include <optional>

#include "support/display.hpp"

namespace lorimet::python {
namespace {

namespace display = lorimet::support::display;

// Each result class wraps one plain C++ value.
template <class T>
struct Boxed {
  // The head comes first so the object can be cast to and from PyObject*; value is owned by the
  // box and deleted in boxed_dealloc.
  PyObject_HEAD
  T* value;
};

template <class T>
void boxed_dealloc(PyObject* self) {
  // The type is read before the memory is freed, and released only afterwards, because instances
  // of a heap class hold a reference to it.
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<Boxed<T>*>(self)->value;
  // Under the stable ABI the free function is looked up as a slot, since the type's fields are not
  // reachable.
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

ResultTypes& state_of(PyObject* module) {
  // The state block is sizeof(ResultTypes), as the module definition asks for, so this cast
  // matches its layout.
  return *static_cast<ResultTypes*>(PyModule_GetState(module));
}

template <class T>
PyObject* boxed_new(PyTypeObject* type, T value) {
  // clear_types sets the state pointers to null, so a result made after that gets RuntimeError
  // instead of a crash.
  if (type == nullptr) {  // only while the interpreter tears the module down
    PyErr_SetString(PyExc_RuntimeError, "the _lorimet module has been torn down");
    return nullptr;
  }
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* box = reinterpret_cast<Boxed<T>*>(self);
  // A nothrow new turns allocation failure into MemoryError without a C++ exception escaping.
  box->value = new (std::nothrow) T(std::move(value));
  if (box->value == nullptr) {
    // The dealloc then runs with value null, and deleting a null pointer does nothing.
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  return self;
}

template <class T>
const T& unbox(PyObject* self) {
  // Assumes self is an instance of the class built for Boxed<T>; each getter is registered only on
  // its own class, which keeps this true.
  return *reinterpret_cast<Boxed<T>*>(self)->value;
}

PyObject* from_u64(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }

PyObject* str_list(const std::vector<std::string>& items) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* s = from_text(items[i]);
    if (s == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    // On an earlier failure, dropping the list also releases the strings already stored; slots not
    // yet set are empty.
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), s);  // steals s
  }
  return list;
}

// ---- Entry ----

using CoreEntry = lorimet::core::entry::Entry;

PyObject* entry_value(PyObject* self, void*) {
  auto v = unbox<CoreEntry>(self).value.view();
  // The value comes back as bytes rather than str, so any byte sequence survives without decoding.
  return PyBytes_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
}

PyObject* entry_embedding(PyObject* self, void*) {
  const auto& e = unbox<CoreEntry>(self).embedding;
  // An entry without a vector reads as None, not as an empty list.
  if (!e) Py_RETURN_NONE;
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(e->size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < e->size(); ++i) {
    PyObject* f = PyFloat_FromDouble(static_cast<double>((*e)[i]));
    if (f == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), f);
  }
  return list;
}

PyObject* entry_importance(PyObject* self, void*) {
  return PyFloat_FromDouble(static_cast<double>(unbox<CoreEntry>(self).importance));
}
PyObject* entry_created_seq(PyObject* self, void*) {
  return from_u64(unbox<CoreEntry>(self).created_seq);
}
PyObject* entry_last_access_seq(PyObject* self, void*) {
  return from_u64(unbox<CoreEntry>(self).last_access_seq);
}

PyObject* entry_meta(PyObject* self, void*) {
  PyObject* dict = PyDict_New();
  if (dict == nullptr) return nullptr;
  for (const auto& [k, v] : unbox<CoreEntry>(self).meta) {
    PyObject* key = from_text(k);
    // If key fails, val stays null and rc becomes -1; Py_XDECREF copes with either pointer being
    // null.
    PyObject* val = key ? from_text(v) : nullptr;
    // PyDict_SetItem takes its own references, so both local references are dropped just below in
    // every case.
    int rc = val ? PyDict_SetItem(dict, key, val) : -1;
    Py_XDECREF(key);
    Py_XDECREF(val);
    if (rc < 0) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  return dict;
}

PyObject* entry_repr(PyObject* self) {
  const auto& e = unbox<CoreEntry>(self);
  // Shows only the byte count, never the contents; for example, a 5-byte value gives
  // "Entry(value=5 bytes, importance=…)".
  std::string text = "Entry(value=" + std::to_string(e.value.size()) +
                     " bytes, importance=" + display::f32(e.importance) + ")";
  return from_text(text);
}

PyGetSetDef entry_getset[] = {
    {"value", guard<entry_value>, nullptr,
     "The stored value, as `bytes`.\n\nThis attribute is written by hand so that the value "
     "comes back as `bytes`\nrather than as a list of integers.",
     nullptr},
    {"embedding", guard<entry_embedding>, nullptr, "Its vector, if it has one.", nullptr},
    {"importance", guard<entry_importance>, nullptr, "Retention weight in `[0, 1]`.", nullptr},
    {"created_seq", guard<entry_created_seq>, nullptr,
     "The branch sequence at which the key was first written.", nullptr},
    {"last_access_seq", guard<entry_last_access_seq>, nullptr,
     "The branch sequence at which it was last written.", nullptr},
    {"meta", guard<entry_meta>, nullptr, "Caller metadata.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- Hit ----

struct HitValue {
  std::string key;
  float score;
};

PyObject* hit_key(PyObject* self, void*) { return from_text(unbox<HitValue>(self).key); }
PyObject* hit_score(PyObject* self, void*) {
  return PyFloat_FromDouble(static_cast<double>(unbox<HitValue>(self).score));
}
PyObject* hit_repr(PyObject* self) {
  const auto& h = unbox<HitValue>(self);
  return from_text("Hit(key=" + display::debug_str(h.key) +
                   ", score=" + display::fixed(static_cast<double>(h.score), 4) + ")");
}

PyGetSetDef hit_getset[] = {
    {"key", guard<hit_key>, nullptr, "The key that matched.", nullptr},
    {"score", guard<hit_score>, nullptr, "Cosine similarity, in `[-1, 1]`.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- Commit ----

struct CommitValue {
  std::string id;
  std::uint64_t seq;
  std::optional<std::string> message;
};

PyObject* commit_id(PyObject* self, void*) { return from_text(unbox<CommitValue>(self).id); }
PyObject* commit_seq(PyObject* self, void*) { return from_u64(unbox<CommitValue>(self).seq); }
PyObject* commit_message(PyObject* self, void*) {
  const auto& m = unbox<CommitValue>(self).message;
  if (!m) Py_RETURN_NONE;
  return from_text(*m);
}
PyObject* commit_repr(PyObject* self) {
  const auto& c = unbox<CommitValue>(self);
  // Shows the first 12 characters of the id; substr clamps, so a shorter id appears whole.
  return from_text("Commit(seq=" + std::to_string(c.seq) + ", id=" + c.id.substr(0, 12) + ")");
}

PyGetSetDef commit_getset[] = {
    {"id", guard<commit_id>, nullptr, "The content-addressed id, as hex.", nullptr},
    {"seq", guard<commit_seq>, nullptr, "Its position on the branch.", nullptr},
    {"message", guard<commit_message>, nullptr, "The message, if the commit carries one.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- Merge ----

struct MergeValue {
  std::string kind;
  std::vector<std::string> changed;
  std::vector<std::string> conflicts;
  std::string head;
};

PyObject* merge_kind(PyObject* self, void*) { return from_text(unbox<MergeValue>(self).kind); }
PyObject* merge_changed(PyObject* self, void*) { return str_list(unbox<MergeValue>(self).changed); }
PyObject* merge_conflicts(PyObject* self, void*) {
  return str_list(unbox<MergeValue>(self).conflicts);
}
PyObject* merge_head(PyObject* self, void*) { return from_text(unbox<MergeValue>(self).head); }
PyObject* merge_repr(PyObject* self) {
  const auto& m = unbox<MergeValue>(self);
  return from_text("Merge(kind=" + display::debug_str(m.kind) +
                   ", changed=" + std::to_string(m.changed.size()) +
                   ", conflicts=" + std::to_string(m.conflicts.size()) + ")");
}

PyGetSetDef merge_getset[] = {
    {"kind", guard<merge_kind>, nullptr, "`up-to-date`, `fast-forward` or `merged`.", nullptr},
    {"changed", guard<merge_changed>, nullptr, "Keys the merge changed on the target.", nullptr},
    {"conflicts", guard<merge_conflicts>, nullptr, "Keys that conflicted and were settled by the policy (`ours` or `theirs`).",
     nullptr},
    {"head", guard<merge_head>, nullptr, "The target's head afterwards, as hex.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

template <class T>
PyTypeObject* make_result_type(PyObject* module, const char* name, const char* doc,
                               PyGetSetDef* getset, reprfunc repr) {
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<T>)},
      {Py_tp_repr, reinterpret_cast<void*>(repr)},
      {Py_tp_getset, getset},
      {Py_tp_doc, const_cast<char*>(doc)},
      {0, nullptr},
  };
  // itemsize 0 makes the instances fixed size. DISALLOW_INSTANTIATION means Python cannot call the
  // class, so boxed_new makes every instance. IMMUTABLETYPE stops attributes being set on the
  // class.
  PyType_Spec type_spec = {name, static_cast<int>(sizeof(Boxed<T>)), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                          Py_TPFLAGS_IMMUTABLETYPE,
                      slots};
  // Creating the class with the module lets PyType_GetModuleState in result_types find this
  // module's state from any instance's class.
  return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &type_spec, nullptr));
}

int add_type(PyObject* module, const char* name, PyObject* type) {
  // A class that failed to build arrives here as null with its exception already set, so this only
  // passes the failure on.
  if (type == nullptr) return -1;
  // PyModule_AddObjectRef does not steal, so the caller still owns its reference.
  int rc = PyModule_AddObjectRef(module, name, type);
  return rc;
}

}  // namespace

bool wrong_type(const char* param, PyObject* obj, const char* expected) {
  // PyType_GetName returns a new reference; if it fails, its own exception is left set.
  PyObject* name = PyType_GetName(Py_TYPE(obj));
  if (name == nullptr) return false;
  // For example, wrong_type("argv", 5, "a sequence of str") raises "argument 'argv': expected a
  // sequence of str, got 'int'". The function always returns false, so callers can return its
  // result directly.
  PyErr_Format(PyExc_TypeError, "argument '%s': expected %s, got '%U'", param, expected, name);
  Py_DECREF(name);
  return false;
}

PyObject* from_text(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

void raise_current_exception() noexcept {
  try {
    // Rethrows the exception in flight, which is why this must run inside a catch block.
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    const std::string_view what = e.what();
    PyObject* text =
        PyUnicode_DecodeUTF8(what.data(), static_cast<Py_ssize_t>(what.size()), "replace");
    if (text == nullptr) return;  // MemoryError is set
    PyErr_SetObject(PyExc_RuntimeError, text);
    Py_DECREF(text);
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "an unexpected C++ exception");
  }
}

PyObject* raise(const lorimet::core::error::Error& error) {
  using E = lorimet::core::error::Error;
  PyObject* kind = (error.holds<E::NoSuchBranch>() || error.holds<E::NoSuchCommit>())
                       ? PyExc_KeyError
                       : PyExc_ValueError;
  PyObject* text = from_text(error.to_string());
  if (text == nullptr) return nullptr;
  PyErr_SetObject(kind, text);
  Py_DECREF(text);
  return nullptr;
}

int traverse_types(PyObject* module, visitproc visit, void* arg) {
  ResultTypes& t = state_of(module);
  // Py_VISIT skips null pointers, so a state that is partly filled or already cleared is still
  // traversed safely.
  for (PyTypeObject* type : {t.entry, t.hit, t.commit, t.merge}) Py_VISIT(type);
  return 0;
}

int clear_types(PyObject* module) {
  ResultTypes& t = state_of(module);
  // Py_CLEAR leaves each pointer null, so a second clear does nothing, and boxed_new detects the
  // teardown.
  for (PyTypeObject** type : {&t.entry, &t.hit, &t.commit, &t.merge}) Py_CLEAR(*type);
  return 0;
}

const ResultTypes& result_types(PyObject* database) {
  // The state is found through the object's own class rather than the module's namespace, so
  // rebinding names in the module does not affect it.
  return *static_cast<ResultTypes*>(PyType_GetModuleState(Py_TYPE(database)));
}

int add_types(PyObject* module) {
  PyObject* database = make_database_type(module);
  if (add_type(module, "Database", database) < 0) {
    Py_XDECREF(database);
    return -1;
  }
  // The namespace now holds Database, so the reference from make_database_type is dropped.
  Py_DECREF(database);
  // The state owns one reference to each class, the module's namespace another.
  ResultTypes& t = state_of(module);
  // A class that fails to build stays null here, and the loop below stops at the first null with
  // its exception set. Classes built before it stay in state until clear_types drops them.
  t.entry = make_result_type<CoreEntry>(module, "_lorimet.Entry",
                                        "One entry, as Python sees it.", entry_getset,
                                        guard<entry_repr>);
  t.hit = make_result_type<HitValue>(module, "_lorimet.Hit", "One search result.",
                                     hit_getset, guard<hit_repr>);
  t.commit = make_result_type<CommitValue>(module, "_lorimet.Commit",
                                           "One commit in a branch's history.", commit_getset,
                                           guard<commit_repr>);
  t.merge = make_result_type<MergeValue>(module, "_lorimet.Merge", "What a merge did.",
                                         merge_getset, guard<merge_repr>);
  for (auto [name, type] : {std::pair{"Entry", t.entry}, std::pair{"Hit", t.hit},
                            std::pair{"Commit", t.commit}, std::pair{"Merge", t.merge}}) {
    if (add_type(module, name, reinterpret_cast<PyObject*>(type)) < 0) return -1;
  }
  return 0;
}

PyObject* make_entry(const ResultTypes& types, const CoreEntry& entry) {
  // The entry is copied into the new box, so the result does not depend on the caller's entry
  // afterwards.
  return boxed_new(types.entry, entry);
}

PyObject* make_hit(const ResultTypes& types, std::string_view key, float score) {
  return boxed_new(types.hit, HitValue{std::string(key), score});
}

PyObject* make_commit(const ResultTypes& types, const std::string& id_hex, std::uint64_t seq,
                      const std::optional<std::string>& message) {
  return boxed_new(types.commit, CommitValue{id_hex, seq, message});
}

PyObject* new_merge(const ResultTypes& types) {
  // Reserving kind and head here lets fill_merge write them later without allocating.
  MergeValue empty;
  empty.kind.reserve(16);
  empty.head.reserve(64);
  return boxed_new(types.merge, std::move(empty));
}

void fill_merge(PyObject* merge, std::string_view kind, std::vector<std::string> changed,
                std::vector<std::string> conflicts, std::span<const std::uint8_t, 32> head) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char hex[64];
  for (std::size_t i = 0; i < 32; ++i) {
    // Writes the high nibble and then the low nibble, so byte 0xA7 becomes "a7", and 32 bytes give
    // exactly the 64 characters reserved for head.
    hex[2 * i] = kDigits[head[i] >> 4];
    hex[2 * i + 1] = kDigits[head[i] & 15];
  }
  // merge must be an object made by new_merge, because the cast assumes a Merge box.
  auto& m = *reinterpret_cast<Boxed<MergeValue>*>(merge)->value;
  // The kinds listed in the docstring are at most 12 characters ("fast-forward"), within the 16
  // bytes reserved.
  m.kind.assign(kind);  // within the room reserved by new_merge
  m.changed = std::move(changed);
  m.conflicts = std::move(conflicts);
  m.head.assign(hex, 64);
}

}  // namespace lorimet::python
