// Source lists, record ids, source hashing and the walk that marks facts in tool results.
#include "app/upkeep/facts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "app/upkeep/restate.hpp"
#include "support/blake3.hpp"
#include "support/fs.hpp"
#include "support/join.hpp"
#include "support/turn.hpp"
#include "support/json_read.hpp"
#include "support/unicode.hpp"

namespace lorimet::upkeep::facts {
namespace {

using support::json::Value;

// The pieces of one writer path, or the message for it.
std::expected<std::vector<std::string_view>, std::string> pieces_of(const std::string& given,
                                                                    std::string& cleaned) {
  // The returned pieces are views into `cleaned`, so the caller must keep it alive until they are
  // joined. Example: " src\a\.\b " becomes "src/a/./b", giving the pieces src, a, b.
  cleaned.assign(support::unicode::strip_white_space(given));
  for (char& c : cleaned)
    if (c == '\\') c = '/';
  if (cleaned.empty() || cleaned.size() > kMaxSourcePathBytes)
    return std::unexpected(fmt::format("`{}` is not a usable source path", given));
  // A leading slash or a drive letter such as "C:" makes the path absolute. It is noted before
  // splitting because "C:/x" still yields non-empty pieces.
  const bool absolute = cleaned[0] == '/' || (cleaned.size() >= 2 && cleaned[1] == ':');
  std::vector<std::string_view> pieces;
  std::string_view rest = cleaned;
  for (;;) {
    auto slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    // `..` is refused wherever it appears, even where it would stay inside the project, as in
    // "a/../b".
    if (piece == "..")
      return std::unexpected(
          fmt::format("`{}` climbs out of the project with `..`; name files inside it", given));
    // Doubled slashes and `.` are dropped, so "a//./b" gives a, b.
    if (!piece.empty() && piece != ".") pieces.push_back(piece);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // A path made only of dots and slashes, such as "./", leaves no pieces and is refused here.
  if (absolute || pieces.empty())
    return std::unexpected(fmt::format(
        "`{}` must be a path relative to the project, such as `src/auth/login`", given));
  return pieces;
}

// Each string is hashed after its length as 8 little-endian bytes, so field boundaries cannot
// shift: key "ab" with value "c" hashes differently from key "a" with value "bc".
void put_u64_le(support::Blake3& h, std::uint64_t v) {
  std::array<std::uint8_t, 8> b;
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(b.data(), b.size());
}

// realpath(3) as a string; nullopt when the path does not resolve.
std::optional<std::string> resolve(const std::filesystem::path& p) {
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(p.c_str(), nullptr), &std::free);
  if (!r) return std::nullopt;
  return std::string(r.get());
}

bool inside(std::string_view root, std::string_view path) {
  // The root "/" needs its own case, because root plus '/' would be "//".
  if (root == "/") return path.size() > 1 && path[0] == '/';
  // The byte after the prefix must be '/', so "/proj" does not contain "/project2". A path equal
  // to the root is not inside it.
  return path.size() > root.size() && path.substr(0, root.size()) == root &&
         path[root.size()] == '/';
}

}  // namespace

std::expected<std::vector<std::string>, std::string> normalise(
    const std::vector<std::string>& paths) {
  // The limit counts the list as given, repeats included.
  if (paths.size() > kMaxSources)
    return std::unexpected(fmt::format("a fact may name at most {} source files; this names {}",
                                       kMaxSources, paths.size()));
  std::vector<std::string> out;
  std::string cleaned;
  for (const auto& given : paths) {
    auto pieces = pieces_of(given, cleaned);
    if (!pieces) return std::unexpected(std::move(pieces.error()));
    std::string joined = support::join(*pieces, "/");
    bool repeat = false;
    // The duplicate check is a linear scan, which is enough at kMaxSources or fewer. Order of
    // first appearance is kept, so "a/b" and "./a//b" collapse into one entry.
    for (const auto& earlier : out) repeat = repeat || earlier == joined;
    if (!repeat) out.push_back(std::move(joined));
  }
  return out;
}

std::string sources_meta(const std::vector<std::string>& sources) {
  Value list = Value::array();
  for (const auto& s : sources) list.push_back(s);
  return support::json::compact(list);
}

std::optional<std::vector<std::string>> sources_of(const lorimet::core::entry::Meta& meta) {
  auto it = meta.find(kSourcesMetaKey);
  if (it == meta.end()) return std::nullopt;
  auto list = support::json_read::decode<std::vector<std::string>>(it->second);
  if (!list) return std::nullopt;
  return std::move(*list);
}

std::string record_id(std::string_view key, std::string_view value,
                      const std::vector<std::string>& sources) {
  support::Blake3 h;
  put_u64_le(h, key.size());
  h.update(key);
  put_u64_le(h, value.size());
  h.update(value);
  for (const auto& s : sources) {
    // Sources go in list order, so the same files in a different order give a different id.
    put_u64_le(h, s.size());
    h.update(s);
  }
  auto digest = h.finish();
  return support::to_hex(digest);
}

Hasher::Result Hasher::hash_checked(const std::filesystem::path& root, std::string_view source,
                                    std::uint64_t& bytes_read) {
  // Reading a file may block: the stdio reader's turn passes on first.
  support::turn::give_up();
  // Only a clean relative path is joined to the root: never `..`, never an absolute path.
  std::string cleaned;
  auto pieces = pieces_of(std::string(source), cleaned);
  // Refused means the name itself is unusable. NoHash below means the file could not be found or
  // read.
  if (!pieces) return {Outcome::Refused, {}};
  std::filesystem::path full = root;
  for (auto piece : *pieces) full /= std::filesystem::path(std::string(piece));

  // Symbolic links are followed, but only as far as they stay inside the project.
  auto real_root = resolve(root);
  if (!real_root) return {Outcome::NoHash, {}};
  auto real = resolve(full);
  if (!real) return {Outcome::NoHash, {}};
  // Both sides are resolved paths, so a symbolic link that leads out of the project is refused.
  if (!inside(*real_root, *real)) return {Outcome::Refused, {}};

  // A fifo or device is never opened, and a link swapped in meanwhile is not followed.
  auto file = support::fs::open_regular(*real, /*follow_links=*/false);
  if (!file) return {Outcome::NoHash, {}};
  const struct stat& st = file->status();
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  const FileTime modified{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                          static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
  // The cache key is the joined path, not the resolved one, so two names for one file are cached
  // separately.
  const std::string key = full.string();

  {
    support::Lock lock(mutex_);
    // A record counts only while both the size and the modification time match what fstat reports
    // now.
    if (auto it = cache_.find(key); it != cache_.end() && it->second.size == size &&
                                    it->second.modified && *it->second.modified == modified)
      return {Outcome::Hashed, it->second.hash};
  }

  std::vector<char> buf(kHashBlock, 0);
  support::Blake3 h;
  std::uint64_t total = 0;
  // At most kHashPrefix bytes are read, in kHashBlock pieces. A read of 0 is end of file. A read
  // error returns without caching anything.
  while (total < kHashPrefix) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kHashBlock, kHashPrefix - total));
    auto n = file->read(buf.data(), want);
    if (!n) return {Outcome::NoHash, {}};
    if (*n == 0) break;
    h.update(buf.data(), *n);
    total += *n;
  }
  // The size comes from fstat, not from `total`, so files that share their first 8 MiB but differ
  // in length still hash differently.
  put_u64_le(h, size);
  bytes_read += total;
  auto digest = h.finish();
  std::string hex = support::to_hex(digest);
  {
    support::Lock lock(mutex_);
    // The lookup and the store hold the lock separately, so two threads may hash the same file.
    // The later store replaces the earlier one.
    cache_.insert_or_assign(key, Seen{hex, size, modified});
  }
  return {Outcome::Hashed, std::move(hex)};
}

std::optional<std::string> Hasher::hash(const std::filesystem::path& root,
                                        std::string_view source, std::uint64_t& bytes_read) {
  auto r = hash_checked(root, source, bytes_read);
  if (r.outcome != Outcome::Hashed) return std::nullopt;
  return std::move(r.hash);
}

Hashes Hasher::record(const std::filesystem::path& root, const std::vector<std::string>& sources) {
  Hashes out;
  std::uint64_t unchecked = 0;
  for (const auto& s : sources) {
    if (out.contains(s)) continue;
    // The byte count goes to a local that is discarded, so recording has no budget.
    out.emplace(s, hash(root, s, unchecked));
  }
  return out;
}

std::size_t Hasher::cached() const {
  support::Lock lock(mutex_);
  return cache_.size();
}

namespace {

// Removes `name` from an object by moving its last member into its place.
void swap_remove(Value& object, Value::object_t::iterator at) {
  auto& members = *object.get_ptr<Value::object_t*>();
  const std::size_t n = members.size();
  const std::size_t idx = static_cast<std::size_t>(at - members.begin());
  Value out = Value::object();
  // Every member except the one at `idx` is copied, with the last member taken at that index.
  // Removing index 1 of a, b, c, d visits a, d, c.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    auto& m = *(members.begin() + static_cast<std::ptrdiff_t>(i == idx ? n - 1 : i));
    out[m.first] = std::move(m.second);
  }
  object = std::move(out);
}

// Decides the state of one object when it is a fact object, and annotates it.
void mark_fact(Value& v, const std::filesystem::path& root, Hasher& hasher,
               std::uint64_t& bytes_read, Checked& tally) {
  // Only an object with a "recorded" member and an array "sources" is a fact. Other objects are
  // left untouched.
  auto& members = *v.get_ptr<Value::object_t*>();
  auto rec = members.find("recorded");
  if (rec == members.end()) return;
  auto src = members.find("sources");
  if (src == members.end() || !src->second.is_array()) return;

  Value recorded = std::move(rec->second);
  // "recorded" is taken out of the output whether or not it can be checked. "key" is read
  // afterwards, from the rebuilt object.
  swap_remove(v, rec);
  std::string key;
  if (auto k = v.find("key"); k != v.end() && k->is_string()) key = k->get<std::string>();

  std::string_view state;
  std::vector<std::string> stale;
  // A "recorded" that is not an object cannot be compared. An empty one has nothing to go stale,
  // so it counts as fresh.
  if (!recorded.is_object()) {
    state = "unverified";
  } else if (recorded.empty()) {
    state = "fresh";
  } else {
    bool cut = false;
    for (auto& [path, was] : recorded.items()) {
      // The budget is checked before each file, so a walk may pass kWalkBudget by up to one file's
      // prefix.
      if (bytes_read > kWalkBudget) {
        cut = true;
        break;
      }
      auto now = hasher.hash_checked(root, path, bytes_read);
      // One refused name makes the whole fact unverified rather than partly checked.
      if (now.outcome == Hasher::Outcome::Refused) {
        // A name that is not a clean path inside the project cannot be compared.
        cut = true;
        break;
      }
      // A missing or unreadable file, or a recorded hash that is not a string, counts as stale, as
      // does any mismatch.
      if (now.outcome == Hasher::Outcome::NoHash || !was.is_string() ||
          was.get_ref<const std::string&>() != now.hash)
        stale.push_back(path);
    }
    if (cut) {
      // A cut check reports no stale list, since the files it skipped were never compared.
      stale.clear();
      state = "unverified";
    } else {
      state = stale.empty() ? "fresh" : "stale";
    }
  }

  // "fact" overwrites any member of that name. "stale_sources" is added only in the stale state.
  v["fact"] = std::string(state);
  if (state == "stale") {
    Value list = Value::array();
    for (auto& s : stale) list.push_back(std::move(s));
    v["stale_sources"] = std::move(list);
    ++tally.stale;
  } else if (state == "fresh") {
    ++tally.fresh;
  } else {
    ++tally.unverified;
  }
  // A fact without a string "key" is tallied under an empty key.
  tally.checks.emplace_back(std::move(key), std::string(state));
}

}  // namespace

void walk(Value& value, const std::filesystem::path& root, Hasher& hasher,
          std::uint64_t& bytes_read, Checked& tally) {
  // Depth-first with an explicit stack, so that deep nesting cannot exhaust the call stack.
  // A container's size statement is restated after everything inside it was handled.
  struct Frame {
    Value* v;
    Value::iterator it;
    Value::iterator end;
  };
  std::vector<Frame> stack;
  auto enter = [&](Value& v) {
    // mark_fact runs before the frame takes its iterators, because swap_remove replaces the
    // object's storage. Iterators taken earlier would not refer to the new members.
    if (v.is_object()) mark_fact(v, root, hasher, bytes_read, tally);
    if (v.is_object() || v.is_array()) stack.push_back(Frame{&v, v.begin(), v.end()});
  };
  enter(value);
  while (!stack.empty()) {
    Frame& f = stack.back();
    // `f` is not used after `enter`, since its push_back may reallocate the stack.
    if (f.it != f.end) {
      Value& child = *f.it;
      ++f.it;
      enter(child);
      continue;
    }
    Value* done = f.v;
    stack.pop_back();
    // Sizes are restated only once some fact has been marked in this tally.
    if (!tally.checks.empty()) upkeep::restate_size(*done);
  }
}

Checked check(Value& value, const std::filesystem::path& root, Hasher& hasher) {
  // Each check starts a new byte count, so the walk budget applies per check.
  std::uint64_t bytes_read = 0;
  Checked tally;
  walk(value, root, hasher, bytes_read, tally);
  return tally;
}

}  // namespace lorimet::upkeep::facts
