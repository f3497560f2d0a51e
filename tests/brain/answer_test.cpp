// The Brain's three documents as the daemon serves them, the page headers, the page build, the
// check against a running daemon's build, and the page's address.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/brain/address.hpp"
#include "app/brain/answer.hpp"
#include "app/brain_page/documents.hpp"
#include "app/brain_page/page.hpp"
#include "app/brain/export/export.hpp"
#include "tests/common/child_process.hpp"

namespace {

using lorimet::brain::Response;

// The digest library's allocations go through these, so a test can make them fail. They are
// installed before anything in the program uses the library.
std::atomic<bool> refuse_memory{false};
// While refuse_memory is set, every allocation and reallocation through the library fails, so
// digest computation fails.
void* test_malloc(std::size_t n, const char*, int) { return refuse_memory ? nullptr : std::malloc(n); }
void* test_realloc(void* p, std::size_t n, const char*, int) { return refuse_memory ? nullptr : std::realloc(p, n); }
// Frees always pass through, so memory the library allocated before a refusal can still be
// released.
void test_free(void* p, const char*, int) { std::free(p); }
// OpenSSL accepts replacement allocators only before its first allocation; this runs during static
// initialisation. kHooked is false if the library had already allocated, and the failure tests
// then assert instead of running unwatched.
const bool kHooked = CRYPTO_set_mem_functions(test_malloc, test_realloc, test_free) == 1;

// Reads the asset straight from the source tree in binary mode, so the served body can be compared
// byte for byte.
std::string source_file(const std::string& name) {
  std::ifstream in(std::string(LORIMET_SOURCE_DIR) + "/app/assets/brain/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Hashes the file with the system sha256sum tool, independently of the code under test. The first
// 64 characters of its output are the hex digest. Returns "" if the command could not run.
std::string sha256sum(const std::string& name) {
  const std::string cmd = "sha256sum '" + std::string(LORIMET_SOURCE_DIR) + "/app/assets/brain/" + name + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  char buf[128] = {};
  if (f == nullptr || std::fgets(buf, sizeof buf, f) == nullptr) return "";
  ::pclose(f);
  return std::string(buf, 64);
}

std::vector<std::string> header_names(const Response& r) {
  std::vector<std::string> out;
  for (const auto& h : r.headers) out.push_back(h.first);
  return out;
}

// Returns the value of the first header whose name matches exactly, case included.
std::optional<std::string> header(const Response& r, std::string_view name) {
  for (const auto& h : r.headers)
    if (h.first == name) return h.second;
  return std::nullopt;
}

// The headers every page response carries after content-type and etag, in this order.
const std::vector<std::string> kPageHeaderNames = {"content-security-policy", "x-content-type-options",
                                                   "referrer-policy", "cache-control"};

TEST(BrainAssets, ExactPathsOnly) {
  struct Served {
    std::string path, type, file;
  } served[] = {
      {"/brain", "text/html; charset=utf-8", "index.html"},
      {"/brain/app.css", "text/css; charset=utf-8", "brain.css"},
      {"/brain/app.js", "text/javascript; charset=utf-8", "brain.js"},
  };
  for (const auto& s : served) {
    auto r = lorimet::brain::static_asset(s.path, "GET");
    ASSERT_TRUE(r.has_value()) << s.path;
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body, source_file(s.file)) << s.path;
    std::vector<std::string> names = {"content-type", "etag"};
    names.insert(names.end(), kPageHeaderNames.begin(), kPageHeaderNames.end());
    EXPECT_EQ(header_names(*r), names) << s.path;
    EXPECT_EQ(header(*r, "content-type"), s.type);
    const auto tag = header(*r, "etag").value_or("");
    // 64 hex digits of SHA-256 inside two quotes, and the same tag on every call.
    EXPECT_EQ(tag.size(), 66u);
    EXPECT_EQ(tag, "\"" + sha256sum(s.file) + "\"") << s.path;
    EXPECT_EQ(header(*lorimet::brain::static_asset(s.path, "GET"), "etag"), tag) << "the same tag twice";
  }
  // Only the three exact paths are served. Trailing or doubled slashes, dot segments (encoded or
  // not), the asset file names themselves, other case, other files and the empty path all give no
  // response.
  for (auto path : {"/brain/", "/brain/app.css.map", "/brain/app.js/", "/brain//app.js", "/brain/./app.js",
                    "/brain/%2e%2e/app.js", "/brain/../brain/app.js", "/brain/index.html", "/brain/brain.css",
                    "/brain/brain.js", "/brain/brain/index.html", "brain/index.html", "/BRAIN", "/brain/APP.JS",
                    "/app.js", "/prompts.toml", "/brain/secret_rules.toml", "/plans/default.toml", ""})
    EXPECT_FALSE(lorimet::brain::static_asset(path, "GET")) << path;
  // Any method other than exactly "GET" (lowercase "get" included) gets a 405 with just a content
  // type and none of the page headers.
  for (auto [path, method] : {std::pair{"/brain", "HEAD"}, {"/brain/app.js", "POST"}, {"/brain/app.css", "get"},
                              {"/brain", "OPTIONS"}}) {
    auto r = lorimet::brain::static_asset(path, method);
    ASSERT_TRUE(r.has_value()) << method << " " << path;
    EXPECT_EQ(r->status, 405u);
    EXPECT_EQ(r->body, "the Brain only answers GET\n");
    EXPECT_EQ(header_names(*r), std::vector<std::string>{"content-type"}) << "no page headers";
    EXPECT_EQ(header(*r, "content-type"), "text/plain; charset=utf-8");
  }
}

TEST(BrainAssets, ThePageLinksItsSheetAndScriptWhereTheExportSplices) {
  const auto page = lorimet::brain_page::documents()[0].bytes;
  EXPECT_NE(page.find(R"(<link rel="stylesheet" href="/brain/app.css">)"), std::string_view::npos);
  EXPECT_NE(page.find(R"(<script src="/brain/app.js"></script>)"), std::string_view::npos);
}

// Existing page headers are matched without regard to case. The first occurrence keeps its
// spelling and place with the new value, later duplicates (cache-control: public) are removed, and
// other headers stay. Page headers not already present are appended in order.
TEST(BrainAssets, PageHeadersReplace) {
  Response r;
  r.headers = {{"Cache-Control", "max-age=60"}, {"x-kept", "1"}, {"cache-control", "public"}, {"Referrer-Policy", "origin"}};
  r = lorimet::brain::with_page_headers(std::move(r));
  EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                           {"Cache-Control", "no-store"},
                           {"x-kept", "1"},
                           {"Referrer-Policy", "no-referrer"},
                           {"content-security-policy",
                            "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src "
                            "'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
                           {"x-content-type-options", "nosniff"},
                       }));
  // html_response adds no page headers and marks the body as an attachment.
  const auto html = lorimet::brain::html_response("<p>x</p>");
  EXPECT_EQ(html.status, 200u);
  EXPECT_EQ(html.body, "<p>x</p>");
  EXPECT_EQ(html.headers, (std::vector<std::pair<std::string, std::string>>{
                              {"content-type", "text/html; charset=utf-8"}, {"content-disposition", "attachment"}}));
}

// When the digest cannot be allocated, the asset route answers 500 with no-store instead of a
// response without an etag, and digest returns nothing. Once memory is allowed again,
// digest("abc") gives the standard SHA-256 of "abc".
TEST(BrainAssets, ATagThatCannotBeComputedIsA500) {
  ASSERT_TRUE(kHooked) << "the digest library allocated before the test could watch it";
  refuse_memory = true;
  auto r = lorimet::brain::static_asset("/brain/app.js", "GET");
  auto d = lorimet::brain_page::digest("abc");
  refuse_memory = false;
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 500u);
  EXPECT_TRUE(r->body.starts_with("the Brain's document could not be served: ")) << r->body;
  EXPECT_TRUE(r->body.ends_with("\n"));
  EXPECT_EQ(header(*r, "cache-control"), "no-store");
  EXPECT_FALSE(d.has_value());
  EXPECT_EQ(lorimet::brain_page::digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The export's file names its inline elements by digest: without one there is no file, and
// the route says why rather than hand out an empty download.
TEST(BrainAssets, AnExportWhosePolicyCannotBeComputedIsA500) {
  ASSERT_TRUE(kHooked) << "the digest library allocated before the test could watch it";
  auto frame = lorimet::brain::export_::Frame::compiled_in();
  ASSERT_TRUE(frame.has_value());
  refuse_memory = true;
  auto file = frame->file("{}");
  refuse_memory = false;
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().status, 500u);
  EXPECT_TRUE(file.error().message.starts_with("the export's content policy could not be computed: ")) << file.error().message;
  // With allocation allowed again the same frame builds the file, so the earlier failure was not
  // kept.
  EXPECT_TRUE(frame->file("{}").has_value());
}

// The build id is 12 lowercase hex digits. A child process running SaysIt computes the same value,
// so it does not vary from run to run.
TEST(BrainPageBuild, TwelveHexDigitsTheSameInAnotherProcess) {
  const auto& id = lorimet::brain_page::page_build();
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  lorimet_test::Child child("BrainPageBuild.SaysIt", {{"LORIMET_BRAIN_SAY_BUILD", "1"}});
  ASSERT_TRUE(child.started());
  std::optional<std::string> said;
  while (auto line = child.read_line(std::chrono::seconds(30)))
    if (line->starts_with("build ")) said = line->substr(6);
  EXPECT_EQ(said, id);
}

TEST(BrainPageBuild, SaysIt) {
  // Skips unless the parent test set the variable, so a normal run does nothing here.
  if (std::getenv("LORIMET_BRAIN_SAY_BUILD") == nullptr) GTEST_SKIP() << "the other process's half";
  lorimet_test::say("build " + lorimet::brain_page::page_build());
}

TEST(BrainPageBuild, ADigestFailureEndsTheProcessLoudly) {
  ASSERT_TRUE(kHooked);
  // The threadsafe style re-executes the test binary for the death test. The refusal then hits
  // page_build's computation in a fresh process, and refuse_memory in this process stays false.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        refuse_memory = true;
        (void)lorimet::brain_page::page_build();
      },
      "the Brain's page build could not be computed");
}

// No published build means an older daemon, and an equal build gives no message. A different build
// names both ids. The comparison is exact, so an 11-digit prefix of this build is still a
// mismatch.
TEST(BrainAddress, BuildMismatch) {
  lorimet::persist::lock::Endpoint e;
  e.pid = 4242;
  EXPECT_EQ(lorimet::brain::build_mismatch(e),
            "the running daemon (process 4242) published no page build, so it is older than this command; "
            "run `lorimet stop`, then try again");
  e.page_build = lorimet::brain_page::page_build();
  EXPECT_EQ(lorimet::brain::build_mismatch(e), std::nullopt);
  e.page_build = "0123456789ab";
  EXPECT_EQ(lorimet::brain::build_mismatch(e),
            "the running daemon (process 4242) serves page build 0123456789ab, and this command carries page build " +
                lorimet::brain_page::page_build() +
                ": it was started from another build of Lorimet 0.3.0, probably before this binary was rebuilt. "
                "Run `lorimet stop`, then try again");
  e.page_build = lorimet::brain_page::page_build().substr(0, 11);
  EXPECT_NE(lorimet::brain::build_mismatch(e), std::nullopt) << "a prefix is another build";
}

// The address needs both the port and read_token; missing either gives none. The fragment carries
// read_token, never token, and port 1 is accepted.
TEST(BrainAddress, Url) {
  const std::string token(64, 'c');
  struct Case {
    std::optional<std::uint16_t> port;
    std::optional<std::string> read_token;
    std::optional<std::string> want;
  } cases[] = {
      {std::nullopt, token, std::nullopt},
      {41234, std::nullopt, std::nullopt},
      {41234, token, "http://127.0.0.1:41234/brain#t=" + token},
      {1, token, "http://127.0.0.1:1/brain#t=" + token},
  };
  for (const auto& c : cases) {
    lorimet::persist::lock::Endpoint e;
    e.port = c.port;
    e.read_token = c.read_token;
    e.token = std::string(64, 'd');
    EXPECT_EQ(lorimet::brain::url(e), c.want);
  }
}

}  // namespace
