#include "support/fs.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace sfs = lorimet::support::fs;
namespace stdfs = std::filesystem;

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "lorimet-fs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  static mode_t mode_of(const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  static std::string slurp(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  stdfs::path dir_;
};

TEST_F(FsTest, WritesExactModeWhateverTheUmask) {
  struct Case {
    mode_t umask_value, mode;
  };
  const Case cases[] = {{022, 0666}, {077, 0644}, {0, 0600}, {027, 0640}};
  const stdfs::path target = dir_ / "file";
  for (const auto& c : cases) {
    const mode_t old = ::umask(c.umask_value);
    auto r = sfs::write_atomic(target, "data", c.mode);
    ::umask(old);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(mode_of(target), c.mode);
    EXPECT_EQ(slurp(target), "data");
  }
}

TEST_F(FsTest, ReplacesAndLeavesNoTemp) {
  const stdfs::path target = dir_ / "doc.json";
  ASSERT_TRUE(sfs::write_atomic(target, "first"));
  std::string big(3 << 20, 'x');
  ASSERT_TRUE(sfs::write_atomic(target, big, 0600, ".part"));
  EXPECT_EQ(slurp(target), big);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir_), stdfs::directory_iterator()), 1);
}

TEST_F(FsTest, StaleTempIsReplacedAndASymlinkThereIsNotFollowed) {
  const stdfs::path target = dir_ / "f";
  const stdfs::path victim = dir_ / "victim";
  { std::ofstream(victim) << "keep"; }
  { std::ofstream(dir_ / "f.tmp") << "stale"; }
  ASSERT_TRUE(sfs::write_atomic(target, "one"));
  EXPECT_EQ(slurp(target), "one");
  stdfs::create_symlink(victim, dir_ / "f.tmp");
  ASSERT_TRUE(sfs::write_atomic(target, "two"));
  EXPECT_EQ(slurp(target), "two");
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir_ / "f.tmp")));
}

TEST_F(FsTest, FailuresAreOsTextsAndRemoveTheTemp) {
  auto missing = sfs::write_atomic(dir_ / "no" / "such", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  // The rename fails when the target is a non-empty directory.
  stdfs::create_directories(dir_ / "d" / "inner");
  auto onto_dir = sfs::write_atomic(dir_ / "d", "x");
  ASSERT_FALSE(onto_dir);
  EXPECT_EQ(onto_dir.error(), "Is a directory (os error 21)");
  EXPECT_FALSE(stdfs::exists(dir_ / "d.tmp"));
  EXPECT_TRUE(stdfs::is_directory(dir_ / "d" / "inner"));
}

TEST_F(FsTest, ReadFile) {
  const std::string bytes("a\0b\xff", 4);
  ASSERT_TRUE(sfs::write_atomic(dir_ / "r", bytes));
  auto r = sfs::read_file(dir_ / "r");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, bytes);
  auto empty = sfs::write_atomic(dir_ / "e", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(sfs::read_file(dir_ / "e").value_or("?"), "");
  EXPECT_EQ(sfs::read_file(dir_ / "none").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(sfs::read_file(dir_).error(), "Is a directory (os error 21)");
}

// A plain write replaces the contents where they are: a shorter text leaves no tail of the
// longer one, a missing folder is not created, and a link is written through.
TEST_F(FsTest, WriteInPlace) {
  const stdfs::path f = dir_ / "plan.toml";
  ASSERT_TRUE(sfs::write_in_place(f, "a longer first text"));
  ASSERT_TRUE(sfs::write_in_place(f, "short"));
  EXPECT_EQ(slurp(f), "short");
  stdfs::create_symlink(f, dir_ / "link");
  ASSERT_TRUE(sfs::write_in_place(dir_ / "link", "through"));
  EXPECT_EQ(slurp(f), "through");
  EXPECT_EQ(sfs::write_in_place(dir_ / "no" / "x", "t").error(),
            "No such file or directory (os error 2)");
  EXPECT_FALSE(stdfs::exists(dir_ / "no"));
}

// Reading a descriptor stops at its end or at the limit; a failed read gives its errno.
TEST_F(FsTest, ReadFd) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::write(p[1], "abcdef", 6), 6);
  ::close(p[1]);
  std::string out = "x";
  ASSERT_TRUE(sfs::read_fd(p[0], out, 4));
  EXPECT_EQ(out, "xabc");
  ASSERT_TRUE(sfs::read_fd(p[0], out));
  EXPECT_EQ(out, "xabcdef");
  ::close(p[0]);
  std::string none;
  EXPECT_EQ(sfs::read_fd(p[0], none).error(), EBADF);
}

TEST_F(FsTest, RegularFilesOnly) {
  ASSERT_TRUE(sfs::write_atomic(dir_ / "f", "12345"));
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  stdfs::create_symlink("f", dir_ / "link");
  EXPECT_EQ(sfs::read_regular(dir_ / "f", 5).value_or("?"), "12345");
  EXPECT_EQ(sfs::read_regular(dir_ / "f", 4).error(), "File too large (os error 27)");
  EXPECT_EQ(sfs::read_regular(dir_ / "link", 5).value_or("?"), "12345");
  // A fifo without a writer is refused at once, never waited on.
  EXPECT_EQ(sfs::read_regular(dir_ / "fifo", 5).error(), sfs::kNotRegular);
  EXPECT_EQ(sfs::read_regular("/dev/null", 5).error(), sfs::kNotRegular);
  EXPECT_EQ(sfs::read_regular(dir_, 5).error(), "Is a directory (os error 21)");
  EXPECT_EQ(sfs::open_regular(dir_ / "link", /*follow_links=*/false).error(),
            sfs::kNotRegular);
}

// A file of a data directory is opened for each use (read, write, append, create) without
// stalling on or following what stands under its name: a directory, a fifo (with no one at
// the other end, which a plain open would wait for), a socket, a device and a link (to a fifo
// or to a file) are each refused at once, a regular file opens, and a missing one is made only
// when asked.
TEST_F(FsTest, DataFilesOpenOnlyAsRegularFiles) {
  ASSERT_TRUE(sfs::write_atomic(dir_ / "file", "12345"));
  stdfs::create_directory(dir_ / "directory");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mknod((dir_ / "socket").c_str(), S_IFSOCK | 0600, 0), 0);
  stdfs::create_symlink(dir_ / "fifo", dir_ / "link to a fifo");
  stdfs::create_symlink(dir_ / "file", dir_ / "link to a file");
  const std::string directory = "Is a directory (os error 21)";
  const std::string other(sfs::kNotRegular);
  struct Case {
    const char* name;
    std::string refused;  // empty: opened
  };
  const Case cases[] = {{"file", ""},          {"directory", directory},      {"fifo", other},
                        {"socket", other},     {"link to a fifo", other},     {"link to a file", other}};
  const int uses[] = {O_RDONLY, O_RDWR, O_WRONLY | O_APPEND, O_RDWR | O_CREAT, O_WRONLY | O_CREAT | O_TRUNC};
  for (const Case& c : cases) {
    for (const int flags : uses) {
      SCOPED_TRACE(::testing::Message() << c.name << ", flags " << flags);
      auto fd = sfs::open_file(dir_ / c.name, flags, 0600);
      if (c.refused.empty()) {
        ASSERT_TRUE(fd) << fd.error().text;
        struct stat st {};
        ASSERT_EQ(::fstat(fd->get(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
      } else {
        ASSERT_FALSE(fd);
        EXPECT_EQ(fd.error().text, c.refused);
      }
    }
  }
  // The same through a directory's descriptor, and as open_regular reads.
  const int at = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(at, 0);
  EXPECT_EQ(sfs::open_file_at(at, "fifo", O_WRONLY).error().text, other);
  EXPECT_EQ(sfs::open_file_at(at, "file", O_WRONLY | O_CREAT | O_EXCL, 0600).error().err, EEXIST);
  EXPECT_EQ(sfs::open_file_at(at, "directory", O_WRONLY | O_CREAT | O_EXCL, 0600).error().err, EEXIST);
  ::close(at);
  EXPECT_EQ(sfs::open_file("/dev/null", O_RDONLY).error().text, other);
  EXPECT_EQ(sfs::open_file(dir_ / "none", O_RDONLY).error().err, ENOENT);
  EXPECT_FALSE(stdfs::exists(dir_ / "none"));
  ASSERT_TRUE(sfs::open_file(dir_ / "made", O_RDWR | O_CREAT, 0600));
  EXPECT_EQ(mode_of(dir_ / "made"), 0600u);
}

// Setting aside never writes over anything: each thing set aside under a name takes the next
// free one, whatever holds the names before it. Clearing a leftover removes a file or a link
// (not what it leads to) and sets anything else aside.
TEST_F(FsTest, SetAsideAndClearLoseNothing) {
  const std::string name = (dir_ / "x").native();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(sfs::write_atomic(dir_ / "x", std::to_string(i)));
    if (i == 1) stdfs::create_directory(dir_ / "x.unreadable.2");  // not ours: passed by
    auto aside = sfs::set_aside(AT_FDCWD, name);
    ASSERT_TRUE(aside) << aside.error();
  }
  EXPECT_EQ(slurp(dir_ / "x.unreadable"), "0");
  EXPECT_EQ(slurp(dir_ / "x.unreadable.1"), "1");
  EXPECT_TRUE(stdfs::is_empty(dir_ / "x.unreadable.2"));
  EXPECT_EQ(slurp(dir_ / "x.unreadable.3"), "2");
  EXPECT_EQ(slurp(dir_ / "x.unreadable.4"), "3");
  EXPECT_EQ(sfs::set_aside(AT_FDCWD, name).error(), ENOENT);

  ASSERT_TRUE(sfs::write_atomic(dir_ / "kept", "kept"));
  stdfs::create_symlink(dir_ / "kept", dir_ / "t.link");
  ASSERT_TRUE(sfs::write_atomic(dir_ / "t.file", "half"));
  stdfs::create_directory(dir_ / "t.dir");
  ASSERT_TRUE(sfs::write_atomic(dir_ / "t.dir" / "inside", "inside"));
  ASSERT_EQ(::mkfifo((dir_ / "t.fifo").c_str(), 0600), 0);
  for (const char* t : {"t.link", "t.file", "t.dir", "t.fifo", "t.none"})
    EXPECT_EQ(sfs::clear_leftover(AT_FDCWD, (dir_ / t).native()), 0) << t;
  for (const char* t : {"t.link", "t.file", "t.dir", "t.fifo"}) EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir_ / t))) << t;
  EXPECT_EQ(slurp(dir_ / "kept"), "kept");
  EXPECT_EQ(slurp(dir_ / "t.dir.unreadable" / "inside"), "inside");
  EXPECT_TRUE(stdfs::is_fifo(dir_ / "t.fifo.unreadable"));
  EXPECT_FALSE(stdfs::exists(dir_ / "t.file.unreadable"));
  // A new file goes where a write that stopped half way left a directory.
  stdfs::create_directory(dir_ / "n.tmp");
  EXPECT_EQ(sfs::write_new_file(dir_ / "n.tmp", "new", 0600), 0);
  EXPECT_EQ(slurp(dir_ / "n.tmp"), "new");
  EXPECT_TRUE(stdfs::is_directory(dir_ / "n.tmp.unreadable"));
}

TEST_F(FsTest, BeneathARootOnly) {
  stdfs::create_directories(dir_ / "root" / "sub");
  ASSERT_TRUE(sfs::write_atomic(dir_ / "root" / "sub" / "in", "in"));
  ASSERT_TRUE(sfs::write_atomic(dir_ / "out", "out"));
  stdfs::create_symlink("sub/in", dir_ / "root" / "near");
  stdfs::create_symlink("../out", dir_ / "root" / "climb");
  stdfs::create_symlink(dir_ / "root" / "sub" / "in", dir_ / "root" / "absolute");
  const auto root = dir_ / "root";
  EXPECT_EQ(sfs::open_regular_beneath(root, "sub/in").value().read_all(10).value_or("?"), "in");
  EXPECT_EQ(sfs::open_regular_beneath(root, "near").value().read_all(10).value_or("?"), "in");
  const std::string outside = "Invalid cross-device link (os error 18)";
  for (const char* rel : {"climb", "absolute", "../out", "sub/../../out"})
    EXPECT_EQ(sfs::open_regular_beneath(root, rel).error(), outside) << rel;
  EXPECT_EQ(sfs::open_regular_beneath(root, "sub").error(), "Is a directory (os error 21)");
  EXPECT_EQ(sfs::open_regular_beneath(root, "none").error(),
            "No such file or directory (os error 2)");
}

TEST_F(FsTest, FsyncDir) {
  EXPECT_EQ(sfs::fsync_dir(dir_), 0);
  EXPECT_EQ(sfs::fsync_dir(dir_ / "none"), ENOENT);
  ASSERT_TRUE(sfs::write_atomic(dir_ / "f", "x"));
  EXPECT_EQ(sfs::fsync_parent(dir_ / "f"), 0);
  EXPECT_EQ(sfs::fsync_parent(dir_ / "none" / "f"), ENOENT);
}

}  // namespace
