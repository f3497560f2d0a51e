// What an open makes of a damaged, missing or foreign log, over the ways a log is damaged, where
// the damage lies and the state the store was left in: never folded, folded once, or folded by a
// fold that stopped between putting its snapshot in place and starting the log anew (the open
// finishes it). Each case checks exactly which acknowledged writes read back, what the open says,
// what it set aside and where, and that the next open finds nothing more to say.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/persist/store.hpp"
#include "support/file_ops.hpp"
#include "tests/common/test_files.hpp"
#include "tests/core/values.hpp"

namespace persist = lorimet::persist;
namespace wal = lorimet::persist::wal;
namespace file_ops = lorimet::support::file_ops;
namespace fs = std::filesystem;
using lorimet_test::slurp;
using lorimet_test::spit;
using lorimet_test::val;

namespace log_damage_test {
namespace {

constexpr std::uint64_t kRetention = 20;

enum class State { Fresh, NeverFolded, FoldedOnce, FoldStopped };

std::string_view name_of(State s) {
  switch (s) {
    case State::Fresh: return "a fresh store";
    case State::NeverFolded: return "never folded";
    case State::FoldedOnce: return "folded once";
    case State::FoldStopped: return "a fold stopped before its new log";
  }
  return "";
}

// One acknowledged put, and where its frame lies in the log on the disk (none when only the
// snapshot holds it).
struct Write {
  std::string key;
  std::string value;
  std::uint64_t start = 0, end = 0;
  bool in_log = false;
};

// A data directory as one of the states left it, with what was written into it.
struct Built {
  State state = State::NeverFolded;
  fs::path dir;
  std::vector<Write> writes;
  std::uint64_t held = 0;  // the log's frames before this offset are the snapshot's already
  std::map<std::string, std::string> files;  // the data files' bytes (log, snapshot, graph)
};

// The rename that would put the fold's new log in place fails: the fold stops with its snapshot
// in place and the old log beside it, as a crash between the two leaves them.
int refuse_log_rename(const char* from, const char* to) {
  if (std::string_view(to).ends_with("/lorimet.wal")) {
    errno = EIO;
    return -1;
  }
  return ::rename(from, to);
}

std::map<std::string, std::string> data_files(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const char* f : {"lorimet.wal", "lorimet.snapshot", "lorimet.graph"})
    if (fs::exists(dir / f)) out[f] = slurp(dir / f);
  return out;
}

// 60 puts ("a/{i}"), a fold for the folded states, then 40 puts ("b/{i}"), each on main under
// `always` and so one frame each. Values differ in length so frames do not line up by chance;
// `seed` makes another store's.
void write_store(State state, const fs::path& dir, Built& out, char seed) {
  out.state = state;
  out.dir = dir;
  fs::remove_all(dir);
  if (state == State::Fresh) return;
  auto opened = persist::Store::open(dir, {wal::FsyncPolicy::Always, kRetention});
  ASSERT_TRUE(opened) << opened.error().message();
  auto& o = *opened;
  auto end = [&] { return o.store->with_wal([](wal::Wal& w) { return w.end(); }); };
  auto put = [&](const std::string& key, int i) {
    Write w;
    w.key = key;
    w.value = fmt::format("{}:{}", key, std::string(180 + (i * 37) % 150, static_cast<char>(seed + i % 20)));
    w.start = end();
    ASSERT_TRUE(o.db.put("main", w.key, val(w.value)));
    w.end = end();
    w.in_log = true;
    out.writes.push_back(std::move(w));
  };
  for (int i = 0; i < 60; ++i) ASSERT_NO_FATAL_FAILURE(put(fmt::format("a/{}", i), i));
  if (state == State::FoldedOnce) {
    auto f = o.store->fold(o.db);
    ASSERT_TRUE(f) << f.error();
    ASSERT_GT(f->dropped, 0u);
    for (Write& w : out.writes) w.in_log = false;
  } else if (state == State::FoldStopped) {
    out.held = end();
    file_ops::Override refuse({.rename = &refuse_log_rename});
    ASSERT_FALSE(o.store->fold(o.db));
  }
  for (int i = 0; i < 40; ++i) ASSERT_NO_FATAL_FAILURE(put(fmt::format("b/{}", i), i));
}

void build(State state, const fs::path& dir, Built& out, char seed = 'a') {
  ASSERT_NO_FATAL_FAILURE(write_store(state, dir, out, seed));  // the store is closed on return
  out.files = data_files(dir);
}

// A copy of `from`'s data directory at `to`, with `log` as its log.
void copy_store(const Built& from, const fs::path& to, const std::optional<std::string>& log) {
  fs::remove_all(to);
  fs::create_directories(to);
  for (const auto& [name, bytes] : from.files) spit(to / name, bytes);
  if (log) spit(to / "lorimet.wal", *log);
  ::chmod(to.c_str(), 0700);
}

std::optional<std::string> read_back(const lorimet::core::db::Db& db, const std::string& key) {
  auto e = db.get("main", key);
  if (!e || !*e) return std::nullopt;
  return (*e)->value.str();
}

// --- damage inside the frames ---

enum class Kind { LengthBit, LengthHighBit, ChecksumBit, PayloadBit, ZeroPage, Truncated };
struct Damage {
  Kind kind;
  const char* name;
};
const Damage kDamage[] = {
    {Kind::LengthBit, "a flipped bit in the length"},
    {Kind::LengthHighBit, "a flipped high bit in the length"},
    {Kind::ChecksumBit, "a flipped bit in the checksum"},
    {Kind::PayloadBit, "a flipped bit in the payload"},
    {Kind::ZeroPage, "a zeroed page"},
    {Kind::Truncated, "a truncated tail"},
};

// The frames of the log in order, by the write they hold.
std::vector<const Write*> frames_of(const Built& b) {
  std::vector<const Write*> out;
  for (const Write& w : b.writes)
    if (w.in_log) out.push_back(&w);
  return out;
}

// Where damage is put, named, as an index into frames_of().
std::vector<std::pair<std::string, std::size_t>> positions(const Built& b) {
  const auto frames = frames_of(b);
  std::size_t held = 0;  // frames the snapshot holds
  while (held < frames.size() && frames[held]->end <= b.held) ++held;
  std::vector<std::pair<std::string, std::size_t>> out;
  if (held > 0) {
    out.emplace_back("inside the part the snapshot holds", held / 2);
    out.emplace_back("in the last frame the snapshot holds", held - 1);
  }
  out.emplace_back(held > 0 ? "in the first frame after the snapshot's" : "in the first frame", held);
  out.emplace_back("in a middle frame", held + (frames.size() - held) / 2);
  out.emplace_back("in the last frame", frames.size() - 1);
  return out;
}

// The log with `kind` at `frame`, and the bytes it touched: [lo, hi) (to the end for a cut).
struct Damaged {
  std::string log;
  std::uint64_t lo = 0, hi = 0;
};
Damaged damage(const std::string& log, const Write& frame, Kind kind) {
  Damaged d{log, 0, 0};
  const std::uint64_t mid = frame.start + wal::kFrameHeaderLen + (frame.end - frame.start - wal::kFrameHeaderLen) / 2;
  auto flip = [&](std::uint64_t at, unsigned char bit) {
    d.log[at] = static_cast<char>(d.log[at] ^ bit);
    d.lo = at;
    d.hi = at + 1;
  };
  switch (kind) {
    case Kind::LengthBit: flip(frame.start + 1, 0x01); break;
    case Kind::LengthHighBit: flip(frame.start + 3, 0x80); break;
    case Kind::ChecksumBit: flip(frame.start + 6, 0x08); break;
    case Kind::PayloadBit: flip(mid, 0x20); break;
    case Kind::ZeroPage:
      d.lo = mid & ~std::uint64_t{4095};
      d.hi = std::min<std::uint64_t>(d.lo + 4096, log.size());
      std::fill(d.log.begin() + static_cast<std::ptrdiff_t>(d.lo),
                d.log.begin() + static_cast<std::ptrdiff_t>(d.hi), '\0');
      break;
    case Kind::Truncated:
      d.log.resize(mid);
      d.lo = mid;
      d.hi = UINT64_MAX;
      break;
  }
  return d;
}

// What the open must do with a damaged log: derived from the frames alone. The frames the
// snapshot holds cost nothing when damaged; the first damaged frame after them is where the log
// is cut, and every write from there on is set aside with it (a truncation leaves nothing after
// the cut to set aside).
struct Expected {
  std::optional<std::string> refused;
  std::vector<bool> kept;                 // by write
  std::optional<std::uint64_t> cut_at;    // where the log is cut, when it is
  std::uint64_t whole_after = 0;          // whole frames after the cut, set aside
  bool held_damage = false;               // damage in the part the snapshot holds
};
Expected expect(const Built& b, const Damaged& d) {
  Expected e;
  e.kept.assign(b.writes.size(), true);
  if (d.lo < wal::kHeaderLen) {
    e.refused = fmt::format("{} is not a Lorimet write-ahead log (wrong magic bytes)",
                            (b.dir / "lorimet.wal").string());
    return e;
  }
  const auto frames = frames_of(b);
  auto touched = [&](const Write* f) { return f->start < d.hi && f->end > d.lo; };
  std::optional<std::size_t> cut;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (!touched(frames[i])) continue;
    if (frames[i]->start < b.held) {
      e.held_damage = true;
    } else {
      cut = i;
      break;
    }
  }
  if (!cut) return e;
  for (std::size_t w = 0; w < b.writes.size(); ++w)
    if (b.writes[w].in_log && b.writes[w].start >= frames[*cut]->start) e.kept[w] = false;
  if (frames[*cut]->start < d.log.size()) {
    e.cut_at = frames[*cut]->start;
    for (std::size_t i = *cut + 1; i < frames.size(); ++i)
      if (!touched(frames[i]) && frames[i]->end <= d.log.size()) ++e.whole_after;
  }
  return e;
}

class LogDamage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (State s : {State::NeverFolded, State::FoldedOnce, State::FoldStopped}) {
      Built& b = built_[s];
      build(s, fs::path(::testing::TempDir()) / fmt::format("log-damage-{}-{}", ::getpid(), static_cast<int>(s)), b);
      ASSERT_FALSE(b.files.empty());
    }
  }
  static void TearDownTestSuite() {
    for (auto& [s, b] : built_) fs::remove_all(b.dir);
    built_.clear();
  }
  static inline std::map<State, Built> built_;
};

// The open as it must go, then once more: the cut is not made twice, nothing more is said.
void expect_opens(const Built& b, const fs::path& dir, const Damaged& d, const Expected& e) {
  const std::string log = (dir / "lorimet.wal").string();
  {
    auto opened = persist::Store::open(dir, {wal::FsyncPolicy::Always, kRetention});
    ASSERT_TRUE(opened) << opened.error().message();
    auto& o = *opened;
    EXPECT_EQ(o.held_damage.has_value(), e.held_damage) << o.held_damage.value_or("");
    ASSERT_EQ(o.torn.has_value(), e.cut_at.has_value()) << o.torn.value_or("");
    for (std::size_t w = 0; w < b.writes.size(); ++w) {
      const auto got = read_back(o.db, b.writes[w].key);
      if (e.kept[w]) EXPECT_EQ(got, b.writes[w].value) << b.writes[w].key << " is lost";
      else EXPECT_EQ(got, std::nullopt) << b.writes[w].key << " was replayed after the cut";
    }
    if (e.cut_at) {
      const fs::path copy = dir / fmt::format("lorimet.wal.cut-{}", *e.cut_at);
      EXPECT_EQ(o.torn_at, *e.cut_at);
      EXPECT_EQ(o.torn_bytes, d.log.size() - *e.cut_at);
      EXPECT_EQ(o.torn_records, e.whole_after);
      EXPECT_EQ(o.torn_copy, copy);
      EXPECT_EQ(slurp(copy), d.log.substr(*e.cut_at));
      // What doctor and stats show, read back from the copy: the same.
      const auto listed = wal::set_aside(dir);
      ASSERT_EQ(listed.size(), 1u);
      EXPECT_EQ(listed[0].copy, copy);
      EXPECT_EQ(listed[0].offset, *e.cut_at);
      EXPECT_EQ(listed[0].bytes, o.torn_bytes);
      EXPECT_EQ(listed[0].whole_records, e.whole_after);
      EXPECT_EQ(listed[0].text(), o.set_aside()->text());
      if (e.whole_after > 0)
        EXPECT_EQ(o.set_aside()->text(),
                  fmt::format("{} records ({} bytes) cut off the log at offset {} were set aside "
                              "in {} and not replayed: the first is damaged, and {} whole "
                              "record(s) follow it",
                              e.whole_after + 1, o.torn_bytes, *e.cut_at, copy.string(), e.whole_after));
      else
        EXPECT_EQ(o.set_aside()->text(),
                  fmt::format("an incomplete final record ({} bytes) cut off the log at offset {} "
                              "was kept in {}",
                              o.torn_bytes, *e.cut_at, copy.string()));
    } else {
      EXPECT_TRUE(wal::set_aside(dir).empty());
    }
    // A fold that stopped is finished: the log is the next generation's from here on.
    EXPECT_EQ(o.store->with_wal([](wal::Wal& w) { return w.generation(); }),
              b.state == State::NeverFolded ? 0u : 1u);
    ASSERT_TRUE(o.db.put("main", "after", val("1")));
  }
  auto again = persist::Store::open(dir, {wal::FsyncPolicy::Always, kRetention});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(again->torn);
  EXPECT_FALSE(again->held_damage);
  for (std::size_t w = 0; w < b.writes.size(); ++w)
    EXPECT_EQ(read_back(again->db, b.writes[w].key).has_value(), e.kept[w]) << b.writes[w].key;
  EXPECT_EQ(read_back(again->db, "after"), "1");
}

// A refused open changes no file: the data files are as they were, and nothing is added.
void expect_refused(const fs::path& dir, const std::string& message) {
  const auto before = data_files(dir);
  auto names = lorimet_test::names_in(dir);
  std::erase(names, "lorimet.lock");  // an earlier open's, or this one's
  auto opened = persist::Store::open(dir, {wal::FsyncPolicy::Always, kRetention});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), message);
  EXPECT_EQ(data_files(dir), before);
  auto after = lorimet_test::names_in(dir);
  std::erase(after, "lorimet.lock");
  EXPECT_EQ(after, names);
}

}  // namespace

// Every damage kind at every position in every state: exactly the writes before the first
// damaged frame the snapshot does not hold read back; from there on the log is cut and set
// aside, told apart as damage (whole records follow) or a torn tail (none do).
TEST_F(LogDamage, WhatADamagedFrameCosts) {
  int n = 0;
  // How many cases ended each way: the table must reach every one.
  int refused = 0, damaged = 0, torn = 0, held = 0, clean = 0;
  for (const auto& [state, b] : built_) {
    for (const auto& [where, index] : positions(b)) {
      for (const Damage& kind : kDamage) {
        SCOPED_TRACE(fmt::format("{}, {} {}", name_of(state), kind.name, where));
        const fs::path dir = lorimet_test::fresh_test_dir(fmt::format("log-damage-case-{}", n++), false);
        const Damaged d = damage(b.files.at("lorimet.wal"), *frames_of(b)[index], kind.kind);
        copy_store(b, dir, d.log);
        Built at = b;
        at.dir = dir;
        const Expected e = expect(at, d);
        if (e.refused)
          ASSERT_NO_FATAL_FAILURE(expect_refused(dir, *e.refused));
        else
          ASSERT_NO_FATAL_FAILURE(expect_opens(b, dir, d, e));
        fs::remove_all(dir);
        refused += e.refused.has_value();
        damaged += e.cut_at && e.whole_after > 0;
        torn += e.cut_at && e.whole_after == 0;
        held += e.held_damage;
        clean += !e.refused && !e.cut_at;
      }
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(damaged, 0);
  EXPECT_GT(torn, 0);
  EXPECT_GT(held, 0);
  EXPECT_GT(clean, 0);
  EXPECT_EQ(n, 6 * (3 + 3 + 5));
}

// Damage in the frames a stopped fold's snapshot holds costs nothing, even when every frame the
// snapshot holds is damaged: the writes acknowledged after the fold are all replayed.
TEST_F(LogDamage, DamageTheSnapshotHoldsCostsNothing) {
  const Built& b = built_.at(State::FoldStopped);
  std::string log = b.files.at("lorimet.wal");
  std::fill(log.begin() + wal::kHeaderLen, log.begin() + static_cast<std::ptrdiff_t>(b.held), '\x5a');
  const fs::path dir = lorimet_test::fresh_test_dir("log-damage-held", false);
  copy_store(b, dir, log);
  auto o = persist::Store::open(dir, {wal::FsyncPolicy::Always, kRetention});
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->held_damage, "the record at offset 16 claims 1515870810 bytes, over the 16777216-byte limit");
  EXPECT_FALSE(o->torn);
  for (const Write& w : b.writes) EXPECT_EQ(read_back(o->db, w.key), w.value) << w.key;
  // The new log holds exactly the frames after the snapshot's.
  EXPECT_EQ(slurp(dir / "lorimet.wal").substr(wal::kHeaderLen), b.files.at("lorimet.wal").substr(b.held));
  fs::remove_all(dir);
}

// Bits flipped in the log's own header: the open is refused naming the log, and nothing changes.
// A generation flipped to the snapshot's own would have the log's frames passed over as held:
// their commits are not the snapshot's, so it is refused too. One flipped from the stopped
// fold's to the next replays what the snapshot holds again, which ends where it did.
TEST_F(LogDamage, ADamagedHeaderIsRefusedNamingTheLog) {
  struct Flip {
    const char* name;
    std::size_t at;
    unsigned char bit;
  };
  const Flip flips[] = {{"magic", 3, 0x04},
                        {"version", 8, 0x02},
                        {"generation's second bit", 12, 0x02},
                        {"generation's first bit", 12, 0x01}};
  for (const auto& [state, b] : built_) {
    for (const Flip& f : flips) {
      SCOPED_TRACE(fmt::format("{}, the {}", name_of(state), f.name));
      std::string log = b.files.at("lorimet.wal");
      log[f.at] = static_cast<char>(log[f.at] ^ f.bit);
      const fs::path dir = lorimet_test::fresh_test_dir("log-damage-header", false);
      copy_store(b, dir, log);
      const std::string path = (dir / "lorimet.wal").string();
      const std::uint32_t found = (state == State::FoldedOnce ? 1u : 0u) ^ f.bit;
      std::optional<std::string> message;
      if (f.at == 3) message = path + " is not a Lorimet write-ahead log (wrong magic bytes)";
      else if (f.at == 8) message = path + " is a Lorimet write-ahead log of format version 3; this build reads version 1";
      else if (state == State::NeverFolded)
        message = fmt::format("cannot replay {}: the log is generation {}, which continues a snapshot "
                              "of folded history, and there is no such snapshot", path, found);
      else if (found == 0)
        message = fmt::format("cannot replay {}: the log does not belong to this store's snapshot: it "
                              "is generation 0, which the snapshot continues from offset {}, and no "
                              "branch its records there leave is on a commit the snapshot knows",
                              path, built_.at(State::FoldStopped).held);
      else if (found > 1)
        message = fmt::format("cannot replay {}: the log is generation {}, and the snapshot continues "
                              "generation 0", path, found);
      if (message) {
        ASSERT_NO_FATAL_FAILURE(expect_refused(dir, *message));
      } else {
        auto o = persist::Store::open(dir, {wal::FsyncPolicy::Always, kRetention});
        ASSERT_TRUE(o) << o.error().message();
        for (const Write& w : b.writes) EXPECT_EQ(read_back(o->db, w.key), w.value) << w.key;
      }
      fs::remove_all(dir);
    }
  }
}

// A store whose snapshot continues a log, and the log gone, emptied or cut short inside its
// header: refused naming the log, changing no file; with the log put back, every write is
// there. A store never folded has nothing that says a log was there: it opens as a fresh one.
TEST_F(LogDamage, AFoldedStoreWithoutItsLogIsRefused) {
  std::vector<std::pair<std::string, std::optional<std::size_t>>> ways = {{"removed", std::nullopt}};
  for (std::size_t n = 0; n < wal::kHeaderLen; ++n)
    ways.emplace_back(n == 0 ? std::string("emptied") : fmt::format("cut to {} byte(s)", n), n);
  std::map<State, Built> states = built_;
  states[State::Fresh].state = State::Fresh;
  for (const auto& [state, b] : states) {
    for (const auto& [how, length] : ways) {
      if (state == State::Fresh && length) continue;
      SCOPED_TRACE(fmt::format("{}, the log {}", name_of(state), how));
      const fs::path dir = lorimet_test::fresh_test_dir("log-damage-missing", false);
      if (state != State::Fresh) {
        copy_store(b, dir, std::nullopt);
        const std::string log = b.files.at("lorimet.wal");
        if (length) spit(dir / "lorimet.wal", log.substr(0, *length));
        else fs::remove(dir / "lorimet.wal");
      }
      const std::string path = (dir / "lorimet.wal").string();
      if (state == State::Fresh || state == State::NeverFolded) {
        auto o = persist::Store::open(dir, {wal::FsyncPolicy::Always, kRetention});
        ASSERT_TRUE(o) << o.error().message();
        EXPECT_EQ(o->log_records, 0u);
        EXPECT_EQ(fs::file_size(path), wal::kHeaderLen);
      } else {
        const std::string what = !length ? std::string("the log is missing")
                                 : *length == 0 ? std::string("the log is empty")
                                 : fmt::format("the log ends {} byte(s) into its 16-byte header", *length);
        ASSERT_NO_FATAL_FAILURE(expect_refused(
            dir, fmt::format("cannot replay {}: {}, and the snapshot continues generation 0; a fold "
                             "always leaves a whole log, so the changes made since the last fold "
                             "are gone with it",
                             path, what)));
        spit(path, b.files.at("lorimet.wal"));
        auto o = persist::Store::open(dir, {wal::FsyncPolicy::Always, kRetention});
        ASSERT_TRUE(o) << o.error().message();
        for (const Write& w : b.writes) EXPECT_EQ(read_back(o->db, w.key), w.value) << w.key;
      }
      fs::remove_all(dir);
    }
  }
}

// Another store's log of the generation this store's snapshot goes with: its first record that
// builds on what the snapshot does not hold refuses the open, naming the log; nothing changes.
TEST_F(LogDamage, AnotherStoresLogIsRefusedNamingIt) {
  for (State state : {State::FoldedOnce, State::FoldStopped}) {
    SCOPED_TRACE(name_of(state));
    Built other;
    const fs::path other_dir = lorimet_test::fresh_test_dir("log-damage-other", false);
    ASSERT_NO_FATAL_FAILURE(build(state, other_dir, other, 'A'));
    const Built& b = built_.at(state);
    const fs::path dir = lorimet_test::fresh_test_dir("log-damage-foreign", false);
    copy_store(b, dir, other.files.at("lorimet.wal"));
    const std::string before = slurp(dir / "lorimet.wal");
    auto opened = persist::Store::open(dir, {wal::FsyncPolicy::Always, kRetention});
    ASSERT_FALSE(opened);
    const std::string message = opened.error().message();
    const std::string head = fmt::format(
        "cannot replay {}: the log does not belong to this store's snapshot: ",
        (dir / "lorimet.wal").string());
    EXPECT_TRUE(message.starts_with(head)) << message;
    // A log past the snapshot's cover fails at its first record; one the snapshot would hold
    // the start of fails on the commits that start leaves.
    if (state == State::FoldedOnce)
      EXPECT_NE(message.find(" could not be applied (no such commit: "), std::string::npos) << message;
    else
      EXPECT_TRUE(message.ends_with(fmt::format(
          "it is generation 0, which the snapshot continues from offset {}, and no branch its "
          "records there leave is on a commit the snapshot knows", b.held))) << message;
    ASSERT_NO_FATAL_FAILURE(expect_refused(dir, message));
    EXPECT_EQ(slurp(dir / "lorimet.wal"), before);
    fs::remove_all(dir);
    fs::remove_all(other_dir);
  }
}

}  // namespace log_damage_test
