// Facts: source lists, record ids, source hashing with its cache, and the walk over results.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "app/upkeep/facts.hpp"
#include "app/upkeep/restate.hpp"
#include "support/json.hpp"

namespace lorimet::upkeep::facts {
namespace {

namespace fs = std::filesystem;
using support::json::Value;
using support::json::compact;

// Each test gets a fresh temporary directory as its project root.
class Project : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "facts-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, which is why tmpl is a mutable string.
    root_ = ::mkdtemp(tmpl.data());
  }
  // The whole tree is removed after each test, symlinks and fifos included.
  void TearDown() override { fs::remove_all(root_); }

  // Creates parent directories, then replaces the file's contents with exactly these bytes.
  void write(const std::string& rel, std::string_view bytes) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream out(root_ / rel, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  // A sparse file of `size` bytes (reads as zeros).
  void sparse(const std::string& rel, off_t size) {
    // The file is truncated first, so an existing file ends up exactly `size` bytes long.
    int fd = ::open((root_ / rel).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate extends the file without writing, leaving it sparse.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  // Sets both access and modification time to `sec`, so a rewritten file can be given a new
  // modification time.
  void set_mtime(const std::string& rel, long sec) {
    // The first entry is the access time and the second the modification time.
    timespec times[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / rel).c_str(), times, 0), 0);
  }

  fs::path root_;
};

// --- source lists -----------------------------------------------------------------------------

TEST(FactsNormalise, Table) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;  // empty when an error is expected
    std::string error;
  };
  // long_ok is 1024 characters and accepted, while too_long is 1025 and refused, so 1024 is the
  // length limit.
  const std::string long_ok = std::string(1020, 'a') + "/b.c";
  const std::string too_long = std::string(1025, 'a');
  // Backslashes become slashes, white space around a path is trimmed, and "./" and doubled slashes
  // go. Duplicates are dropped in first-seen order, so a.txt, ./a.txt, b, a.txt gives a.txt, b.
  // Paths with a colon, `..`, a leading slash, a drive letter, or a bare "." are refused.
  const Case cases[] = {
      {{" src\\auth\\login "}, {"src/auth/login"}, ""},
      {{"./src//db"}, {"src/db"}, ""},
      {{"a.txt", "./a.txt", "b", "a.txt"}, {"a.txt", "b"}, ""},
      {{"\xe2\x80\x83x\t"}, {"x"}, ""},  // Unicode white space is trimmed too
      {{long_ok}, {long_ok}, ""},
      {{"a:b"}, {}, "`a:b` must be a path relative to the project, such as `src/auth/login`"},
      {{"src/../x"}, {}, "`src/../x` climbs out of the project with `..`; name files inside it"},
      {{"/x/.."}, {}, "`/x/..` climbs out of the project with `..`; name files inside it"},
      {{"/etc/hosts"}, {}, "`/etc/hosts` must be a path relative to the project, such as `src/auth/login`"},
      {{"//share/x"}, {}, "`//share/x` must be a path relative to the project, such as `src/auth/login`"},
      {{"C:/x"}, {}, "`C:/x` must be a path relative to the project, such as `src/auth/login`"},
      {{"C:\\x"}, {}, "`C:\\x` must be a path relative to the project, such as `src/auth/login`"},
      {{"."}, {}, "`.` must be a path relative to the project, such as `src/auth/login`"},
      {{"./"}, {}, "`./` must be a path relative to the project, such as `src/auth/login`"},
      {{"   "}, {}, "`   ` is not a usable source path"},
      {{""}, {}, "`` is not a usable source path"},
      {{too_long}, {}, "`" + too_long + "` is not a usable source path"},
      {{"ok", "../bad", "/worse"}, {}, "`../bad` climbs out of the project with `..`; name files inside it"},
  };
  // An empty error string marks a case that must succeed.
  for (const auto& c : cases) {
    auto r = normalise(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.in[0] << ": " << r.error();
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r.has_value()) << c.in[0];
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(FactsNormalise, AtMostThirtyTwoSources) {
  std::vector<std::string> paths;
  for (int i = 0; i < 32; ++i) paths.push_back(fmt::format("f{}", i));
  EXPECT_TRUE(normalise(paths).has_value());
  // The 33rd path is invalid, but the count is refused first, as the message shows.
  paths.push_back("/not/even/looked/at");
  auto r = normalise(paths);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "a fact may name at most 32 source files; this names 33");
}

TEST(FactsSources, MetaValueAndReadingItBack) {
  EXPECT_EQ(sources_meta({"a", "b"}), R"(["a","b"])");
  // No sources still gives an array, never an empty string.
  EXPECT_EQ(sources_meta({}), "[]");
  EXPECT_EQ(sources_meta({"q\"\\"}), R"(["q\"\\"])");
  lorimet::core::entry::Meta meta;
  EXPECT_FALSE(sources_of(meta).has_value());
  // sources_of reads "lorimet.sources". Anything but an array of strings, including unparsable and
  // empty text, gives nullopt, while white space around an empty array is fine.
  const std::pair<const char*, std::optional<std::vector<std::string>>> cases[] = {
      {R"(["a","b"])", std::vector<std::string>{"a", "b"}},
      {R"( [ ] )", std::vector<std::string>{}},
      {R"(["a",1])", std::nullopt},
      {R"({"a":1})", std::nullopt},
      {R"("a")", std::nullopt},
      {R"(["a")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    meta["lorimet.sources"] = text;
    EXPECT_EQ(sources_of(meta), want) << text;
  }
}

TEST(FactsRecordId, LayoutAndLengthPrefixes) {
  // BLAKE3 of le64(1) "k" le64(1) "v" le64(2) "ab", as b3sum computes it.
  EXPECT_EQ(record_id("k", "v", {"ab"}),
            "50a723b9c4dfe4cd477dcdbd1b36b473d53f946dd153eccf952c817ee9f510de");
  // Each part carries its length, so "ab" differs from "a","b", order matters, and "kv","" differs
  // from "k","v".
  EXPECT_NE(record_id("k", "v", {"ab"}), record_id("k", "v", {"a", "b"}));
  EXPECT_NE(record_id("k", "v", {"a", "b"}), record_id("k", "v", {"b", "a"}));
  EXPECT_NE(record_id("kv", "", {}), record_id("k", "v", {}));
  // The id is 64 hex characters.
  EXPECT_EQ(record_id("k", "v", {}).size(), 64u);
}

// --- hashing ----------------------------------------------------------------------------------

TEST_F(Project, HashOfSmallFilesAndWhatHasNone) {
  // n accumulates the bytes actually read across calls.
  Hasher h;
  std::uint64_t n = 0;
  write("empty", "");
  write("dir/hello", "hello");
  // BLAKE3 of eight zero bytes; of "hello" followed by le64(5) (both checked with b3sum).
  EXPECT_EQ(h.hash(root_, "empty", n),
            "71e0a99173564931c0b8acc52d2685a8e39c64dc52e3d02390fdac2a12b155cb");
  EXPECT_EQ(h.hash(root_, "dir/hello", n),
            "f8eff2abcdeaabea3a977124e556a74f6306b4f3356050fd4bf2d750b29661c9");
  // The empty file added 0 and hello added 5.
  EXPECT_EQ(n, 5u);
  // A fifo is a path that exists but is not a regular file.
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0644), 0);
  for (const char* none : {"dir", "missing", "dir/hello/x", "fifo"})
    EXPECT_FALSE(h.hash(root_, none, n).has_value()) << none;
  // A directory, a missing file, a path through a file, a fifo and a missing root give no hash,
  // and none of them adds to n.
  EXPECT_FALSE(h.hash(root_ / "no-such-root", "empty", n).has_value());
  EXPECT_EQ(n, 5u);
}

TEST_F(Project, OnlyCleanPathsInsideTheProjectAreHashed) {
  Hasher h;
  std::uint64_t n = 0;
  write("inside/real", "x");
  fs::create_directory(root_ / "outside");
  write("outside/secret", "s");
  const fs::path project = root_ / "inside";
  // A relative symlink that stays inside the project.
  fs::create_symlink("real", project / "link");
  // A symlink to a directory outside the project.
  fs::create_symlink(root_ / "outside", project / "escape");
  fs::create_symlink("../outside/secret", project / "escape-file");
  // Symlinks are followed while they resolve inside the project.
  EXPECT_TRUE(h.hash(project, "link", n).has_value());
  // A leading "./" hashes the same file.
  EXPECT_EQ(h.hash(project, "./link", n), h.hash(project, "real", n));
  struct Case {
    const char* path;
    Hasher::Outcome want;
  };
  // Escaping by symlink, `..` or an absolute path, and the empty path, are Refused. A missing file
  // inside the project is NoHash instead.
  const Case cases[] = {
      {"real", Hasher::Outcome::Hashed},
      {"escape/secret", Hasher::Outcome::Refused},
      {"escape-file", Hasher::Outcome::Refused},
      {"../outside/secret", Hasher::Outcome::Refused},
      {"/etc/hostname", Hasher::Outcome::Refused},
      {"", Hasher::Outcome::Refused},
      {"absent", Hasher::Outcome::NoHash},
  };
  for (const auto& c : cases)
    EXPECT_EQ(h.hash_checked(project, c.path, n).outcome, c.want) << c.path;
}

TEST_F(Project, OnlyTheFirstEightMebibytesAndTheSizeCount) {
  // 10 MiB, larger than the hashed prefix.
  const off_t size = 10 << 20;
  sparse("big", size);
  std::uint64_t n = 0;
  auto before = Hasher().hash(root_, "big", n);
  // Only kHashPrefix bytes are read, not the whole 10 MiB.
  EXPECT_EQ(n, kHashPrefix);
  // A change after the first 8 MiB that keeps the size is not seen; one inside it is.
  {
    int fd = ::open((root_ / "big").c_str(), O_WRONLY);
    // A write at 9 MiB falls past the prefix, so the hash is unchanged.
    ASSERT_EQ(::pwrite(fd, "x", 1, (9 << 20)), 1);
    ::close(fd);
  }
  EXPECT_EQ(Hasher().hash(root_, "big", n), before);
  {
    int fd = ::open((root_ / "big").c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, "x", 1, 100), 1);
    ::close(fd);
  }
  EXPECT_NE(Hasher().hash(root_, "big", n), before);
  // The size is part of the hash.
  sparse("a", 1);
  sparse("b", 2);
  // Sparse files of 1 and 2 zero bytes differ only in size, so their different hashes show the
  // size is part of the hash.
  EXPECT_NE(Hasher().hash(root_, "a", n), Hasher().hash(root_, "b", n));
}

// Hashes are cached, and a file with a new modification time is read again. record maps each
// distinct path to its hash: the duplicate f appears once and a missing file maps to nullopt.
TEST_F(Project, UnchangedFilesComeFromTheCache) {
  Hasher h;
  write("f", "0123456789");
  // A fixed modification time, so the rewrite below can move it.
  set_mtime("f", 1'000'000);
  std::uint64_t n = 0;
  auto first = h.hash(root_, "f", n);
  EXPECT_EQ(n, 10u);
  // The second call returns the same hash without reading.
  EXPECT_EQ(h.hash(root_, "f", n), first);
  EXPECT_EQ(n, 10u);  // not read again
  // One file sits in the cache.
  EXPECT_EQ(h.cached(), 1u);
  // Same size, new content, touched: read again.
  write("f", "abcdefghij");
  set_mtime("f", 2'000'000);
  auto second = h.hash(root_, "f", n);
  EXPECT_EQ(n, 20u);
  EXPECT_NE(second, first);
  // The cache is keyed by full path: another root reads its own file.
  EXPECT_EQ(h.record(root_, {"f", "missing", "f"}),
            (Hashes{{"f", second}, {"missing", std::nullopt}}));
}

// --- the walk ---------------------------------------------------------------------------------

TEST_F(Project, WalkMarksFactsAtAnyDepth) {
  // A fresh Hasher gives the recorded hash of src/a, so k1 below is fresh.
  Hasher h;
  write("src/a", "a");
  write("src/b", "b");
  auto rec = h.record(root_, {"src/a", "src/b"});
  const std::string ha = *rec["src/a"];
  // Facts are objects with both recorded and sources, at any depth. k2 is stale on all three
  // sources: src/b differs from its recording, gone no longer exists, and src/a exists though
  // recorded as null. A non-string key, or a record of null, leaves a fact unverified. An object
  // whose sources is a string is left untouched.
  Value v = Value::parse(fmt::format(
      R"({{"results":[{{"key":"k1","recorded":{{"src/a":"{0}"}},"sources":["src/a"],"x":1}},)"
      R"({{"deep":{{"more":[{{"key":"k2","sources":["src/b","gone","src/a"],)"
      R"("recorded":{{"src/b":"0000","gone":"1111","src/a":null}},"fact":"old"}}]}}}},)"
      R"({{"key":7,"recorded":null,"sources":[]}},)"
      R"({{"recorded":{{}},"sources":[]}},)"
      R"({{"key":"not-a-fact","recorded":{{"src/a":"x"}},"sources":"src/a"}},)"
      R"({{"key":"k5","recorded":{{"../etc/passwd":"x","src/b":"y"}},"sources":["x"]}}]}})",
      ha));
  // check marks every fact in place and tallies the results.
  Checked t = check(v, root_, h);
  const Value want = Value::parse(fmt::format(
      R"({{"results":[{{"key":"k1","x":1,"sources":["src/a"],"fact":"fresh"}},)"
      R"({{"deep":{{"more":[{{"key":"k2","sources":["src/b","gone","src/a"],"fact":"stale",)"
      R"("stale_sources":["src/b","gone","src/a"]}}]}}}},)"
      R"({{"key":7,"sources":[],"fact":"unverified"}},)"
      R"({{"sources":[],"fact":"fresh"}},)"
      R"({{"key":"not-a-fact","recorded":{{"src/a":"x"}},"sources":"src/a"}},)"
      R"({{"key":"k5","sources":["x"],"fact":"unverified"}}]}})"));
  // Each marked fact loses recorded and gains fact at the end. Stale facts also gain stale_sources
  // in sources order.
  EXPECT_EQ(compact(v), compact(want));
  // Checks keep document order, and a missing or non-string key shows as "".
  EXPECT_EQ(t.checks, (std::vector<std::pair<std::string, std::string>>{
                          {"k1", "fresh"}, {"k2", "stale"}, {"", "unverified"}, {"", "fresh"},
                          {"k5", "unverified"}}));
  // k1 and the empty fact are fresh, k2 is stale, and 7 and k5 are unverified.
  EXPECT_EQ(t.fresh, 2u);
  EXPECT_EQ(t.stale, 1u);
  EXPECT_EQ(t.unverified, 2u);
}

TEST_F(Project, WalkWithoutFactsChangesNothing) {
  Hasher h;
  // Objects with only one of recorded and sources are not facts.
  const std::string text =
      R"({"budget":{"limit_bytes":10,"bytes":1},"items":[{"recorded":{}},{"sources":[]}],"n":null})";
  Value v = Value::parse(text);
  Checked t = check(v, root_, h);
  EXPECT_TRUE(t.checks.empty());
  // With nothing marked, even the budget keeps its old bytes.
  EXPECT_EQ(compact(v), text);
}

TEST_F(Project, WalkRestatesTheBudget) {
  Hasher h;
  Value v = Value::parse(
      R"({"budget":{"limit_bytes":4000,"bytes":1,"approx_tokens":1},)"
      R"("facts":[{"key":"k","recorded":{"missing":"00"},"sources":["missing"]}]})");
  // Marking the fact stale changes the text, so the budget is restated.
  check(v, root_, h);
  const std::uint64_t len = compact(v).size();
  // bytes is the compact length of the final value.
  EXPECT_EQ(v["budget"]["bytes"], len);
  // Tokens are a quarter of the bytes rounded up, so 150 bytes give 38.
  EXPECT_EQ(v["budget"]["approx_tokens"], (len + 3) / 4);
  EXPECT_EQ(v["facts"][0]["fact"], "stale");
}

TEST_F(Project, WalkStopsHashingPastTheBudget) {
  // Nine sparse files of 8 MiB: eight reach the 64 MiB mark without passing it, the ninth
  // passes it, and nothing is read after that.
  Hasher recorder;
  // Facts on f0 to f8, each recorded with its true hash.
  Value facts = Value::array();
  for (int i = 0; i < 9; ++i) {
    const std::string name = fmt::format("f{}", i);
    // Each file is exactly one hashed prefix long.
    sparse(name, kHashPrefix);
    std::uint64_t ignored = 0;
    facts.push_back({{"key", name},
                     {"recorded", {{name, *recorder.hash(root_, name, ignored)}}},
                     {"sources", {name}}});
  }
  // The tenth fact is checked only after the budget is spent. Its recorded hash for f0 is wrong.
  Value last = {{"key", "late"}, {"recorded", {{"f0", "wrong"}}}, {"sources", {"f0"}}};
  facts.push_back(last);
  {
    Hasher h;
    // A new Hasher, so all nine files are read in this block.
    Value v = facts;
    std::uint64_t bytes = 0;
    Checked t;
    // walk takes the byte counter and tally from the caller, so the bytes read can be checked
    // directly.
    walk(v, root_, h, bytes, t);
    // All nine files were read, and the ninth passed the mark.
    EXPECT_EQ(bytes, 9 * kHashPrefix);
    EXPECT_EQ(t.fresh, 9u);
    EXPECT_EQ(t.unverified, 1u);
    // Past the budget the last fact is not checked at all, even though f0 is already cached in h.
    EXPECT_EQ(v[9]["fact"], "unverified");
    EXPECT_FALSE(v[9].contains("stale_sources"));
  }
  {
    // A fact cut short by the budget forgets the stale paths it had found.
    Hasher h;
    // Eight facts reach the mark exactly without passing it.
    Value v = Value::array();
    for (int i = 0; i < 8; ++i) v.push_back(facts[i]);
    // In cut, gone is missing, so it is stale. Reading f8 then passes the budget, and f0 is never
    // checked.
    v.push_back({{"key", "cut"},
                 {"recorded", {{"gone", "00"}, {"f8", facts[8]["recorded"]["f8"]}, {"f0", "x"}}},
                 {"sources", {"gone", "f8", "f0"}}});
    // check resets the byte counter for this walk.
    Checked t = check(v, root_, h);
    EXPECT_EQ(v[8]["fact"], "unverified");
    EXPECT_FALSE(v[8].contains("stale_sources"));
    EXPECT_EQ(t.checks.back(), (std::pair<std::string, std::string>{"cut", "unverified"}));
  }
  {
    // Cached files cost nothing against the budget.
    Value v = facts;
    // recorder already holds all nine hashes, so no bytes are read and the tenth fact is checked
    // too.
    Checked t = check(v, root_, recorder);
    EXPECT_EQ(t.fresh, 9u);
    // f0's recorded hash is wrong, so the late fact is stale.
    EXPECT_EQ(t.stale, 1u);
  }
}

TEST(Handoff, RestateSize) {
  // The budget object has limit_bytes and no size yet.
  Value v = Value::parse(R"({"items":["abc"],"budget":{"limit_bytes":100}})");
  upkeep::restate_size(v);
  const std::uint64_t len = compact(v).size();
  EXPECT_EQ(v["budget"]["bytes"], len);
  EXPECT_EQ(v["budget"]["approx_tokens"], (len + 3) / 4);
  EXPECT_EQ(compact(v), fmt::format(R"({{"items":["abc"],"budget":{{"limit_bytes":100,)"
                                    R"("bytes":{},"approx_tokens":{}}}}})",
                                    len, (len + 3) / 4));
  // Nothing is added unless the top level is an object whose budget is an object with limit_bytes.
  // A budget with only bytes, a budget array, a budget nested in an array, and a plain string all
  // stay as they were.
  for (const char* untouched :
       {R"({"budget":{"bytes":1}})", R"({"budget":[1]})", R"([{"budget":{"limit_bytes":1}}])",
        R"("text")"}) {
    Value u = Value::parse(untouched);
    upkeep::restate_size(u);
    EXPECT_EQ(compact(u), untouched);
  }
}

}  // namespace
}  // namespace lorimet::upkeep::facts
