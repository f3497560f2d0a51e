// The Database class: a private in-memory branching store in the calling process. Every
// method runs with the interpreter lock held; store calls are short.
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "python/types.hpp"
#include "support/display.hpp"

namespace lorimet::python {
namespace {

namespace core = lorimet::core;
using core::db::Db;

// The Python object's layout; its size is the type's basic size. `db` is created with nothrow new
// in database_new and deleted in database_dealloc, so each object owns exactly one store.
struct DatabaseObject {
  PyObject_HEAD
  Db* db;
};

// Assumes `self` is a DatabaseObject with a store; database_new returns an object only after `db`
// is set.
Db& db_of(PyObject* self) { return *reinterpret_cast<DatabaseObject*>(self)->db; }

// ---- argument conversion: each returns false with TypeError (or another error) set ----

// A Python float narrowed to 32 bits with round-to-nearest, as the hardware does it: past
// the largest float's rounding range it is an infinity of the same sign (a plain cast is
// undefined there), NaN stays NaN.
float to_f32(double d) {
  // FLT_MAX is (2 - 2^-23) * 2^127, so its last-place step is 2^104 and half of it is 2^103.
  constexpr double kMax = std::numeric_limits<float>::max();
  constexpr double kOverflow = kMax + 0x1p103;  // half an ulp above the largest float
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // At exactly kOverflow the value is a tie; round-half-to-even picks infinity because FLT_MAX's
  // significand is all ones (odd), hence >= rather than >. NaN fails both comparisons and reaches
  // the final cast, which keeps it NaN.
  if (std::abs(d) >= kOverflow) return d < 0 ? -kInf : kInf;
  // Between FLT_MAX and the halfway point the nearest float is FLT_MAX itself; clamping first
  // keeps the cast in range.
  if (std::abs(d) > kMax) return static_cast<float>(d < 0 ? -kMax : kMax);
  return static_cast<float>(d);
}

// Fails without touching `out` when the str cannot be encoded as UTF-8; the explicit length keeps
// embedded NUL characters.
bool to_str(PyObject* obj, const char* param, std::string& out) {
  if (!PyUnicode_Check(obj)) return wrong_type(param, obj, "str");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) return false;
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

// A branch-like parameter: None or absent means the default branch.
bool to_branch(PyObject* obj, const char* param, PyObject* self, std::string& out) {
  // The default branch is read from this object's store on every call, never cached.
  if (obj == nullptr || obj == Py_None) {
    out = db_of(self).default_branch();
    return true;
  }
  return to_str(obj, param, out);
}

// Accepts int and its subclasses only; a float is a TypeError, not a truncation.
bool to_u64(PyObject* obj, const char* param, std::uint64_t& out) {
  if (!PyLong_Check(obj)) return wrong_type(param, obj, "int");
  unsigned long long v = PyLong_AsUnsignedLongLong(obj);
  // The all-ones result is also the valid value 2**64 - 1, so only a pending exception marks
  // failure. Negative and too-large ints both end here, and the library's message is replaced by
  // one naming the parameter.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    PyErr_Format(PyExc_OverflowError, "argument '%s': int out of range 0 to 2**64 - 1", param);
    return false;
  }
  out = v;
  return true;
}

// Absent or None leaves `out` as the caller made it, usually empty.
bool to_opt_u64(PyObject* obj, const char* param, std::optional<std::uint64_t>& out) {
  if (obj == nullptr || obj == Py_None) return true;
  std::uint64_t v = 0;
  if (!to_u64(obj, param, v)) return false;
  out = v;
  return true;
}

// A str is itself a sequence of one-character strs, so it is refused explicitly. Each item goes
// through PyFloat_AsDouble, so ints and objects with __float__ are accepted, then narrowed with
// to_f32.
bool to_floats(PyObject* obj, const char* param, std::vector<float>& out) {
  if (PyUnicode_Check(obj) || !PySequence_Check(obj))
    return wrong_type(param, obj, "a sequence of float");
  Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) return false;
  out.clear();
  // A length no vector can hold is MemoryError, never an exception out of the module.
  if (static_cast<std::size_t>(n) > out.max_size()) {
    PyErr_NoMemory();
    return false;
  }
  try {
    out.reserve(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    // If the sequence shrinks while it is read, this fails and its exception is returned as is.
    PyObject* item = PySequence_GetItem(obj, i);
    if (item == nullptr) return false;
    double d = PyFloat_AsDouble(item);
    // -1.0 is a legal float, so only a pending exception marks a non-number item.
    bool failed = d == -1.0 && PyErr_Occurred();
    if (failed) {
      PyErr_Clear();
      wrong_type(param, item, "a sequence of float");
    }
    // The item reference is released before returning, on success and on failure alike, which is
    // why the failure is carried in `failed`.
    Py_DECREF(item);
    if (failed) return false;
    out.push_back(to_f32(d));
  }
  return true;
}

// Entries are added into `out` as they are read; on a failed entry the earlier ones stay in it.
// The wrong_type report names the key when the key is not a str, else the value.
bool to_meta(PyObject* obj, const char* param, core::entry::Meta& out) {
  if (!PyDict_Check(obj)) return wrong_type(param, obj, "dict of str to str");
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(obj, &pos, &key, &value)) {
    std::string k, v;
    if (!PyUnicode_Check(key) || !PyUnicode_Check(value)) {
      return wrong_type(param, PyUnicode_Check(key) ? value : key, "dict of str to str");
    }
    if (!to_str(key, param, k) || !to_str(value, param, v)) return false;
    out.insert_or_assign(std::move(k), std::move(v));
  }
  return true;
}

// The id as a str, with no C++ allocation: it reports a change already made, which a failure
// here must not turn into an error.
PyObject* hex(const core::id::CommitId& id) {
  // Each of the 32 id bytes becomes two lowercase digits, high nibble first: byte 0xa7 gives "a7",
  // so the result is always 64 characters.
  static constexpr char kDigits[] = "0123456789abcdef";
  char out[64];
  for (std::size_t i = 0; i < 32; ++i) {
    out[2 * i] = kDigits[id.bytes()[i] >> 4];
    out[2 * i + 1] = kDigits[id.bytes()[i] & 15];
  }
  return PyUnicode_FromStringAndSize(out, 64);
}

// An empty entry pointer means the key has no entry there and comes back as None.
PyObject* entry_or_none(const ResultTypes& types, const core::entry::EntryPtr& e) {
  if (!e) Py_RETURN_NONE;
  return make_entry(types, *e);
}

// Builds a list from a range, converting each element; nullptr on failure.
template <class Range, class Convert>
PyObject* to_list(const Range& items, Convert convert) {
  // `convert` must return a new reference or nullptr with an exception set. PyList_Append takes
  // its own reference, so `obj` is released after appending; on any failure the element and the
  // partial list are both released. An empty range gives an empty list.
  PyObject* list = PyList_New(0);
  if (list == nullptr) return nullptr;
  for (const auto& item : items) {
    PyObject* obj = convert(item);
    if (obj == nullptr || PyList_Append(list, obj) < 0) {
      Py_XDECREF(obj);
      Py_DECREF(list);
      return nullptr;
    }
    Py_DECREF(obj);
  }
  return list;
}

// ---- the class ----

PyObject* database_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // `branch` defaults to "main" and is validated before anything is allocated, so a bad name
  // raises without creating an object.
  static const char* kw[] = {"branch", nullptr};
  PyObject* branch_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:Database", const_cast<char**>(kw),
                                   &branch_obj))
    return nullptr;
  std::string branch = "main";
  if (branch_obj != nullptr && !to_str(branch_obj, "branch", branch)) return nullptr;
  if (auto ok = core::db::validate_branch_name(branch); !ok) return raise(ok.error());
  // The allocator is looked up through the type's slot because the type is created from a spec.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* obj = reinterpret_cast<DatabaseObject*>(self);
  obj->db = new (std::nothrow) Db(Db::build(std::move(branch)));
  // tp_alloc zero-fills the object, so the dealloc run by this Py_DECREF deletes a null pointer,
  // which does nothing.
  if (obj->db == nullptr) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  return self;
}

// The type is read before the object's memory is freed; instances of a heap type hold a reference
// to it, released last.
void database_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<DatabaseObject*>(self)->db;
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyObject* database_repr(PyObject* self) {
  Db& db = db_of(self);
  // Shows the default branch through debug_str and only the number of branches, not their names.
  return from_text("Database(default_branch=" + support::display::debug_str(db.default_branch()) +
                   ", branches=" + std::to_string(db.branches().size()) + ")");
}

PyObject* default_branch(PyObject* self, void*) { return from_text(db_of(self).default_branch()); }

// Expects locals named `args`, `kwargs` and `kw`, and returns nullptr from the enclosing function
// when parsing fails, leaving the exception set.
#define PARSE(fmt, ...)                                                                     \
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, fmt, const_cast<char**>(kw), __VA_ARGS__)) \
    return nullptr;

// `key` and `value` may be positional or keyword; everything after `$` is keyword-only. All
// arguments are converted before the store is called, so a bad argument leaves the store
// unchanged.
PyObject* put(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"key",        "value", "branch", "embedding", "importance",
                             "ttl_commits", "meta", nullptr};
  PyObject *key_o, *value_o, *branch_o = nullptr, *emb_o = nullptr, *imp_o = nullptr,
                             *ttl_o = nullptr, *meta_o = nullptr;
  PARSE("OO|$OOOOO:put", &key_o, &value_o, &branch_o, &emb_o, &imp_o, &ttl_o, &meta_o);
  std::string key, branch;
  if (!to_str(key_o, "key", key)) return nullptr;
  // The comma expression sets the TypeError and then returns nullptr. PyBytes_Check also accepts
  // subclasses of bytes.
  if (!PyBytes_Check(value_o)) return wrong_type("value", value_o, "bytes"), nullptr;
  core::entry::Value value;
  {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(value_o, &data, &size) < 0) return nullptr;
    // The bytes are copied, so the entry keeps no pointer into the Python object.
    value.value = core::entry::Bytes(std::string(data, static_cast<std::size_t>(size)));
  }
  if (!to_branch(branch_o, "branch", self, branch)) return nullptr;
  if (emb_o != nullptr && emb_o != Py_None) {
    std::vector<float> emb;
    if (!to_floats(emb_o, "embedding", emb)) return nullptr;
    value.embedding = std::move(emb);
  }
  if (imp_o != nullptr && imp_o != Py_None) {
    // Anything PyFloat_AsDouble accepts is taken, including ints, then narrowed to 32 bits.
    double d = PyFloat_AsDouble(imp_o);
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return wrong_type("importance", imp_o, "float"), nullptr;
    }
    value.importance = to_f32(d);
  }
  if (!to_opt_u64(ttl_o, "ttl_commits", value.ttl_commits)) return nullptr;
  if (meta_o != nullptr && meta_o != Py_None && !to_meta(meta_o, "meta", value.meta))
    return nullptr;
  auto r = db_of(self).put(branch, key, value);
  if (!r) return raise(r.error());
  return hex(*r);
}

// Returns None both for an absent key and for an empty entry, both through entry_or_none.
PyObject* get(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"key", "branch", nullptr};
  PyObject *key_o, *branch_o = nullptr;
  PARSE("O|$O:get", &key_o, &branch_o);
  std::string key, branch;
  if (!to_str(key_o, "key", key) || !to_branch(branch_o, "branch", self, branch)) return nullptr;
  auto r = db_of(self).get(branch, key);
  if (!r) return raise(r.error());
  return entry_or_none(result_types(self), *r);
}

PyObject* del(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"key", "branch", nullptr};
  PyObject *key_o, *branch_o = nullptr;
  PARSE("O|$O:delete", &key_o, &branch_o);
  std::string key, branch;
  if (!to_str(key_o, "key", key) || !to_branch(branch_o, "branch", self, branch)) return nullptr;
  auto r = db_of(self).del(branch, key);
  if (!r) return raise(r.error());
  return hex(*r);
}

// `prefix` is positional-or-keyword and defaults to the empty string; `branch` and `limit` are
// keyword-only.
PyObject* list(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"prefix", "branch", "limit", nullptr};
  PyObject *prefix_o = nullptr, *branch_o = nullptr, *limit_o = nullptr;
  PARSE("|O$OO:list", &prefix_o, &branch_o, &limit_o);
  std::string prefix, branch;
  if (prefix_o != nullptr && !to_str(prefix_o, "prefix", prefix)) return nullptr;
  if (!to_branch(branch_o, "branch", self, branch)) return nullptr;
  std::optional<std::uint64_t> limit;
  if (!to_opt_u64(limit_o, "limit", limit)) return nullptr;
  std::optional<std::size_t> lim;
  if (limit) lim = static_cast<std::size_t>(*limit);
  auto r = db_of(self).list(branch, prefix, lim);
  if (!r) return raise(r.error());
  const ResultTypes& types = result_types(self);
  // Each element is a (key, entry) tuple; PyTuple_Pack takes its own references, so `k` and `e`
  // are released whether or not the tuple was built.
  return to_list(*r, [&types](const auto& pair) -> PyObject* {
    PyObject* k = from_text(pair.first);
    PyObject* e = k ? make_entry(types, *pair.second) : nullptr;
    PyObject* t = e ? PyTuple_Pack(2, k, e) : nullptr;
    Py_XDECREF(k);
    Py_XDECREF(e);
    return t;
  });
}

// `k` defaults to 10. A None prefix leaves `prefix` empty, which differs from an empty-string
// prefix passed on to the store.
PyObject* search(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"query", "k", "branch", "prefix", nullptr};
  PyObject *query_o, *k_o = nullptr, *branch_o = nullptr, *prefix_o = nullptr;
  PARSE("O|O$OO:search", &query_o, &k_o, &branch_o, &prefix_o);
  std::vector<float> query;
  if (!to_floats(query_o, "query", query)) return nullptr;
  std::uint64_t k = 10;
  if (k_o != nullptr && !to_u64(k_o, "k", k)) return nullptr;
  std::string branch;
  if (!to_branch(branch_o, "branch", self, branch)) return nullptr;
  std::optional<std::string> prefix;
  if (prefix_o != nullptr && prefix_o != Py_None) {
    prefix.emplace();
    if (!to_str(prefix_o, "prefix", *prefix)) return nullptr;
  }
  std::optional<std::string_view> pv;
  // `pv` views `prefix`, which lives until the function returns, past the search call.
  if (prefix) pv = *prefix;
  auto r = db_of(self).search(branch, query, static_cast<std::size_t>(k), pv);
  if (!r) return raise(r.error());
  const ResultTypes& types = result_types(self);
  return to_list(*r, [&types](const auto& hit) { return make_hit(types, hit.key, hit.score); });
}

PyObject* fork(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"name", "from_branch", "at_seq", nullptr};
  PyObject *name_o, *from_o = nullptr, *seq_o = nullptr;
  PARSE("O|$OO:fork", &name_o, &from_o, &seq_o);
  std::string name, from;
  if (!to_str(name_o, "name", name) || !to_branch(from_o, "from_branch", self, from))
    return nullptr;
  std::optional<std::uint64_t> seq;
  if (!to_opt_u64(seq_o, "at_seq", seq)) return nullptr;
  // With `at_seq` the fork starts at that sequence of `from`; without it, from the branch as it
  // stands.
  auto r = seq ? db_of(self).fork_at(from, *seq, name) : db_of(self).fork(from, name);
  if (!r) return raise(r.error());
  return hex(*r);
}

PyObject* merge(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"source", "target", "policy", nullptr};
  PyObject *source_o, *target_o = nullptr, *policy_o = nullptr;
  PARSE("O|O$O:merge", &source_o, &target_o, &policy_o);
  // The policy text defaults to "fail"; an unknown text raises ValueError before the store is
  // touched.
  std::string source, target, policy_text = "fail";
  if (!to_str(source_o, "source", source) || !to_branch(target_o, "target", self, target))
    return nullptr;
  if (policy_o != nullptr && !to_str(policy_o, "policy", policy_text)) return nullptr;
  auto policy = core::merge::MergePolicy::parse(policy_text);
  if (!policy) {
    PyObject* text = from_text("unknown merge policy `" + policy_text + "`");
    if (text != nullptr) {
      PyErr_SetObject(PyExc_ValueError, text);
      Py_DECREF(text);
    }
    return nullptr;
  }
  // The result object is made before merging, so no allocation failure can follow a merge that has
  // already changed the store.
  PyObject* out = new_merge(result_types(self));
  if (out == nullptr) return nullptr;
  // If the merge throws, the result object is released and the exception passed on unchanged.
  core::error::Result<core::merge::MergeOutcome> r = [&] {
    try {
      return db_of(self).merge(source, target, *policy);
    } catch (...) {
      Py_DECREF(out);
      throw;
    }
  }();
  if (!r) {
    Py_DECREF(out);
    return raise(r.error());
  }
  // The changed and conflict lists are moved into the result along with the new head's raw bytes.
  fill_merge(out, core::merge::to_text(r->kind), std::move(r->changed), std::move(r->conflicts),
             r->head.bytes());
  return out;
}

// Unlike the other methods, `branch` is required and must be a str; None is a TypeError here.
PyObject* discard(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"branch", nullptr};
  PyObject* branch_o;
  PARSE("O:discard", &branch_o);
  std::string branch;
  if (!to_str(branch_o, "branch", branch)) return nullptr;
  auto r = db_of(self).discard(branch);
  if (!r) return raise(r.error());
  Py_RETURN_NONE;
}

PyObject* branches(PyObject* self, PyObject*) {
  // Each element is a (name, head sequence) tuple, built and released as in list.
  return to_list(db_of(self).branches(), [](const core::view::BranchInfo& b) -> PyObject* {
    PyObject* name = from_text(b.name);
    PyObject* seq = name ? PyLong_FromUnsignedLongLong(b.seq) : nullptr;
    PyObject* t = seq ? PyTuple_Pack(2, name, seq) : nullptr;
    Py_XDECREF(name);
    Py_XDECREF(seq);
    return t;
  });
}

// Both parameters are keyword-only; an absent limit passes no limit to the store.
PyObject* log(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"branch", "limit", nullptr};
  PyObject *branch_o = nullptr, *limit_o = nullptr;
  PARSE("|$OO:log", &branch_o, &limit_o);
  std::string branch;
  if (!to_branch(branch_o, "branch", self, branch)) return nullptr;
  std::optional<std::uint64_t> limit;
  if (!to_opt_u64(limit_o, "limit", limit)) return nullptr;
  std::optional<std::size_t> lim;
  if (limit) lim = static_cast<std::size_t>(*limit);
  auto r = db_of(self).log(branch, lim);
  if (!r) return raise(r.error());
  const ResultTypes& types = result_types(self);
  return to_list(*r, [&types](const core::commit::LogEntry& e) {
    return make_commit(types, e.id.to_hex(), e.seq, e.message);
  });
}

PyObject* at(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"key", "seq", "branch", nullptr};
  PyObject *key_o, *seq_o, *branch_o = nullptr;
  PARSE("OO|$O:at", &key_o, &seq_o, &branch_o);
  std::string key, branch;
  std::uint64_t seq = 0;
  if (!to_str(key_o, "key", key) || !to_u64(seq_o, "seq", seq) ||
      !to_branch(branch_o, "branch", self, branch))
    return nullptr;
  // A sequence the branch cannot show raises here, before the key is read; a key missing at that
  // point gives None.
  auto view = db_of(self).at(branch, seq);
  if (!view) return raise(view.error());
  return entry_or_none(result_types(self), view->get(key));
}

PyObject* diff(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"a", "b", nullptr};
  PyObject *a_o, *b_o;
  PARSE("OO:diff", &a_o, &b_o);
  std::string a, b;
  if (!to_str(a_o, "a", a) || !to_str(b_o, "b", b)) return nullptr;
  auto r = db_of(self).diff(a, b);
  if (!r) return raise(r.error());
  // Each change becomes a (key, mark) tuple; the mark is chosen by the kind's numeric value, 0 to
  // 2 for "+", "-" and "~", and "s#" keeps embedded NULs in the key.
  return to_list(*r, [](const core::view::Change& c) -> PyObject* {
    static constexpr const char* marks[] = {"+", "-", "~"};
    return Py_BuildValue("(s#s)", c.key.data(), static_cast<Py_ssize_t>(c.key.size()),
                         marks[static_cast<int>(c.kind)]);
  });
}

#undef PARSE

// Each function is wrapped in guard<fn>; the cast through a plain function pointer turns the
// three-argument function into a PyCFunction. The docstring is laid out as
// "name(signature)\n--\n\n" followed by the text, the form CPython reads as a text signature.
#define METHOD(name, fn, sig, doc) \
  {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guard<fn>)), \
   METH_VARARGS | METH_KEYWORDS, name sig "\n--\n\n" doc}

// Ends with an all-null sentinel entry, as the method table requires.
PyMethodDef methods[] = {
    METHOD("put", put,
           "($self, key, value, *, branch=None, embedding=None, importance=None, "
           "ttl_commits=None, meta=None)",
           "Store a value, returning the new commit id.\n\n`ttl_commits` is a number of commits, "
           "stored with the entry (and part of its hash);\nLorimet expires nothing on its account."),
    METHOD("get", get, "($self, key, *, branch=None)",
           "Read a value back, or `None` if the key is not there."),
    METHOD("delete", del, "($self, key, *, branch=None)",
           "Remove a key, returning the new commit id."),
    METHOD("list", list, "($self, prefix=\"\", *, branch=None, limit=None)",
           "The keys starting with `prefix`, in order."),
    METHOD("search", search, "($self, query, k=10, *, branch=None, prefix=None)",
           "The `k` nearest entries to `query`, by cosine similarity."),
    METHOD("fork", fork, "($self, name, *, from_branch=None, at_seq=None)",
           "Branch memory. Cheap whatever it holds, so branch freely."),
    METHOD("merge", merge, "($self, source, target=None, *, policy=\"fail\")",
           "Merge `source` into `target`.\n\n`policy` is `fail` (the default), `ours` or "
           "`theirs`. With `fail`, a\nconflict changes nothing and raises ValueError; with `ours` or "
           "`theirs`,\nthe keys the policy settled come back in `conflicts`."),
    METHOD("discard", discard, "($self, branch)",
           "Throw a branch away. The branch it came from is untouched."),
    {"branches", guard<branches>, METH_NOARGS,
     "branches($self)\n--\n\nEvery branch, with its head sequence."},
    METHOD("log", log, "($self, *, branch=None, limit=None)", "A branch's history, newest first."),
    METHOD("at", at, "($self, key, seq, *, branch=None)",
           "Read a key as it was at an earlier point on the branch."),
    METHOD("diff", diff, "($self, a, b)",
           "What differs between two branches: `(key, change)` pairs."),
    {nullptr, nullptr, 0, nullptr},
};

#undef METHOD

// No setter is given, so default_branch is read-only from Python.
PyGetSetDef getset[] = {
    {"default_branch", guard<default_branch>, nullptr, "The branch used when a call does not name one.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The new type is tied to `module`; it is immutable, so its attributes cannot be set from Python.
// Returns nullptr with an exception set on failure.
PyObject* make_database_type(PyObject* module) {
  static const char doc[] =
      "Database(branch=\"main\")\n--\n\nBranchable memory, in this process.";
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(guard<database_new>)},
      {Py_tp_dealloc, reinterpret_cast<void*>(database_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(guard<database_repr>)},
      {Py_tp_methods, methods},
      {Py_tp_getset, getset},
      {Py_tp_doc, const_cast<char*>(doc)},
      {0, nullptr},
  };
  // The basic size is the whole DatabaseObject, so every instance has room for the store pointer.
  PyType_Spec type_spec = {"_lorimet.Database", static_cast<int>(sizeof(DatabaseObject)), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
  return PyType_FromModuleAndSpec(module, &type_spec, nullptr);
}

}  // namespace lorimet::python
