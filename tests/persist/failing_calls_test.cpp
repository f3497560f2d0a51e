// Every road by which the store writes its files, walked with each call through the file
// operations seam failing in turn (open, write, fsync, truncate, rename, ...): the failure is
// reported with the system's reason, nothing acknowledged before is lost when the directory is
// opened again, and no temporary file is left where the store promises to remove it.
#include <algorithm>
#include <fstream>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/persist/store.hpp"
#include "support/os_error.hpp"
#include "tests/common/failing_file_ops.hpp"
#include "tests/common/test_files.hpp"
#include "tests/core/values.hpp"

namespace persist = lorimet::persist;
namespace wal = lorimet::persist::wal;
namespace lock = lorimet::persist::lock;
namespace fs = std::filesystem;
using lorimet_test::val;
using lorimet_test::file_calls::failing;
using Policy = wal::FsyncPolicy;

namespace {

persist::Opened open_store(const fs::path& dir, Policy policy, std::uint64_t retention = 0) {
  auto r = persist::Store::open(dir, {policy, retention});
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}

// What main holds: key to value.
std::map<std::string, std::string> main_of(const lorimet::core::db::Db& db) {
  std::map<std::string, std::string> out;
  auto entries = db.list("main", "");
  if (!entries) return out;
  for (const auto& [k, e] : *entries) out[k] = e->value.str();
  return out;
}

// Puts `n` values over ten keys ("k0".."k9"), each value telling which put it was, then closes
// the store; returns what main holds.
std::map<std::string, std::string> history(const fs::path& dir, int n, std::uint64_t retention = 0) {
  auto o = open_store(dir, Policy::Never, retention);
  for (int i = 0; i < n; ++i)
    if (!o.db.put("main", fmt::format("k{}", i % 10), val(fmt::format("v{}", i))))
      throw std::runtime_error("put failed");
  return main_of(o.db);
}

// The names in `dir` that end in ".tmp".
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".tmp") out.push_back(e.path().filename());
  return out;
}

// The bytes of every copy of a cut tail in `dir`.
std::vector<std::string> cut_copies(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with("lorimet.wal.cut-"))
      out.push_back(lorimet_test::slurp(e.path()));
  return out;
}

// A road's run with call `n` failing with `err`: true when a call was failed.
using Road = std::function<bool(const fs::path& dir, long n, int err)>;

// A road that failed was made to fail, and says why in the system's words.
void expect_cause(const char* failed, const std::string& error, int err) {
  EXPECT_TRUE(failed) << "failed with no call failing: " << error;
  EXPECT_NE(error.find(lorimet::support::os_error_text(err)), std::string::npos) << error;
}

// Opens the store in `dir` with call `n` failing: a failed open says why, and no temporary file
// is left; `opened` sees a store that opened. Returns the call that was failed.
const char* open_failing(const fs::path& dir, long n, int err,
                         const std::function<void(persist::Opened&)>& opened = {}) {
  auto [o, failed] = failing(n, err, [&] { return persist::Store::open(dir, {Policy::Always, 0}); });
  if (!o) expect_cause(failed, o.error().message(), err);
  if (o && opened) opened(*o);
  EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
  return failed;
}

// Opening a directory that does not exist yet, nor its parent: they are made, the directory
// locked, the endpoint published and a new log started. Whatever fails, the directory opens
// afterwards to an empty store that takes writes.
bool open_new(const fs::path& top, long n, int err) {
  const fs::path dir = top / "parent" / "data";
  const char* failed = open_failing(dir, n, err);
  auto o = open_store(dir, Policy::Always);
  EXPECT_EQ(main_of(o.db), (std::map<std::string, std::string>{}));
  EXPECT_TRUE(o.db.put("main", "after", val("1")));
  return failed != nullptr;
}

// Opening a store that holds history: locked, the endpoint published, the log opened for
// appending. What it held is all there afterwards.
bool open_existing(const fs::path& dir, long n, int err) {
  const auto before = history(dir, 30);
  const char* failed =
      open_failing(dir, n, err, [&](persist::Opened& o) { EXPECT_EQ(main_of(o.db), before); });
  EXPECT_EQ(main_of(open_store(dir, Policy::Never).db), before);
  return failed != nullptr;
}

// Opening a store whose log ends in a torn record: the torn bytes are copied aside, then cut.
// Whatever fails, they are never gone from both the log and a whole copy, and no half-written
// copy is left.
bool open_torn(const fs::path& dir, long n, int err) {
  const auto before = history(dir, 30);
  const fs::path log = dir / "lorimet.wal";
  const std::string whole = lorimet_test::slurp(log);
  const std::string torn = "\x40\x00\x00\x00torn tail";
  {
    std::ofstream out(log, std::ios::binary | std::ios::app);
    out << torn;
  }
  const char* failed = open_failing(dir, n, err);
  const std::string now = lorimet_test::slurp(log);
  const auto copies = cut_copies(dir);
  for (const std::string& c : copies) EXPECT_EQ(c, torn) << "a cut copy that is not the whole tail";
  if (now == whole) {
    EXPECT_EQ(copies.size(), 1u) << "the tail was cut before it was saved";
  } else {
    EXPECT_EQ(now, whole + torn);
  }
  EXPECT_EQ(main_of(open_store(dir, Policy::Never).db), before);
  return failed != nullptr;
}

// A put under `always`: acknowledged only once its frame is on the disk. Earlier puts stay,
// and the put itself is there afterwards exactly when it was acknowledged.
bool put(const fs::path& dir, long n, int err) {
  auto expected = history(dir, 30);
  const char* failed;
  {
    auto o = open_store(dir, Policy::Always);
    auto [r, call] = failing(n, err, [&] { return o.db.put("main", "new", val("n")); });
    failed = call;
    if (r)
      expected["new"] = "n";
    else
      expect_cause(failed, r.error().to_string(), err);
    EXPECT_EQ(main_of(o.db), expected);
  }
  EXPECT_EQ(main_of(open_store(dir, Policy::Never).db), expected);
  return failed != nullptr;
}

// A fold: the snapshot written beside the old one and renamed over it, then the log started
// anew. A failed fold leaves the store working and no temporary file; every put acknowledged
// before and after it is there when the directory is opened again.
bool fold(const fs::path& dir, long n, int err) {
  constexpr std::uint64_t kRetention = 20;
  auto expected = history(dir, 200, kRetention);
  const char* failed;
  {
    auto o = open_store(dir, Policy::Always, kRetention);
    auto [f, call] = failing(n, err, [&] { return o.store->fold(o.db); });
    failed = call;
    if (!f) expect_cause(failed, f.error(), err);
    EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
    EXPECT_EQ(main_of(o.db), expected);
    // A log whose new name may not have reached the disk refuses appends ("open the data
    // directory again"); otherwise the store goes on.
    if (o.db.put("main", "after", val("a"))) expected["after"] = "a";
  }
  auto o = open_store(dir, Policy::Always, kRetention);
  EXPECT_EQ(main_of(o.db), expected);
  EXPECT_TRUE(o.db.put("main", "again", val("b")));
  return failed != nullptr;
}

// Publishing the endpoint again (the daemon adds its port): written beside the old record and
// renamed over it. A failure leaves the old record whole and no temporary file.
bool publish(const fs::path& dir, long n, int err) {
  auto o = open_store(dir, Policy::Always);
  const auto before = lock::read_endpoint(dir);
  lock::Endpoint changed = lock::Endpoint::for_this_process();
  changed.port = 4242;
  auto [p, failed] = failing(n, err, [&] { return o.store->publish(changed); });
  const auto now = lock::read_endpoint(dir);
  if (!before || !now) {
    ADD_FAILURE() << "no endpoint record";
    return false;
  }
  if (p) {
    EXPECT_EQ(now->render(), changed.render());
  } else {
    expect_cause(failed, p.error().message(), err);
    EXPECT_EQ(now->render(), before->render());
  }
  EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
  return failed != nullptr;
}

}  // namespace

TEST(FailingCalls, NoRoadOfTheStoreLosesWhatWasWritten) {
  const std::pair<const char*, Road> roads[] = {
      {"opening a new directory", open_new},
      {"opening a store with history", open_existing},
      {"opening a store whose log is torn", open_torn},
      {"a put", put},
      {"a fold", fold},
      {"publishing the endpoint", publish},
  };
  const fs::path dir = lorimet_test::fresh_test_dir("failing-calls", false);
  for (const auto& [name, road] : roads) {
    lorimet_test::file_calls::walk(name, [&](long n, int err) {
      fs::remove_all(dir);
      return road(dir, n, err);
    });
  }
  fs::remove_all(dir);
}
