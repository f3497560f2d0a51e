#include "app/guard/secrets.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <limits>
#include <thread>

#include "app/guard/classes.hpp"
#include "app/guard/policy.hpp"
#include "app/guard/recognizer.hpp"
#include "app/guard/record_shapes.hpp"
#include "tests/common/guards_test_support.hpp"
#include "tests/common/sanitized.hpp"

namespace secrets_test {
namespace {

using namespace lorimet::guard::secrets;
// Named here: another file of the program brings the policy's for_tests in at the top level.
namespace for_tests = lorimet::guard::secrets::for_tests;
using guards_test::run_child;

const Rules& compiled() {
  static const Loaded loaded = load();
  EXPECT_TRUE(loaded.has_value()) << loaded.error();
  return *loaded;
}

// n characters cycling through `alphabet`.
std::string cycle(std::string_view alphabet, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += alphabet[i % alphabet.size()];
  return out;
}
constexpr std::string_view kAlnum = "aB3cD4eF5gH6iJ7kL8mN9oP0qR1sT2uVwXyZ";
constexpr std::string_view kUpperDigits = "Q7W2E9R4T1Y6U3I8O5P0ASDFGHJKLZXCVBNM";
std::string alnum(std::size_t n) { return cycle(kAlnum, n); }
std::string alnum_dash(std::size_t n) { return cycle("aB3_cD4-eF5", n); }

std::optional<Found> first_match(std::string_view text, const Allow& allow = {}) {
  return check_against(compiled(), "value", text, allow);
}

TEST(SecretRules, CompiledDocumentLoadsFourteenRulesInOrder) {
  std::vector<std::string> ids;
  for (const Rule& r : compiled()) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"private-key", "aws-access-key", "github-token",
                                           "gitlab-token", "slack-token", "stripe-key",
                                           "google-api-key", "npm-token", "pypi-token",
                                           "sk-api-key", "jwt", "bearer-token", "url-password",
                                           "assigned-secret"}));
  for (const Rule& r : compiled())
    EXPECT_EQ(r.value_group, r.id == "assigned-secret" || r.id == "bearer-token") << r.id;
  EXPECT_EQ(compiled().back().description,
            "a random-looking value given to something named like a key, token, secret or password");
}

struct RuleCase {
  std::string text;
  std::optional<std::string> rule;  // the rule that reports it, or none
};

// Samples at the exact lengths and boundaries of every rule.
TEST(SecretRules, EachRuleAtItsBoundaries) {
  const std::vector<RuleCase> cases = {
      {"-----BEGIN PRIVATE KEY-----", "private-key"},
      {"-----BEGIN RSA PRIVATE KEY-----", "private-key"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----", "private-key"},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----", "private-key"},
      {"-----BEGIN PGP PRIVATE KEY BLOCK-----", "private-key"},
      {"x-----BEGIN EC2 PRIVATE KEY-----x", "private-key"},
      {"-----BEGIN rsa PRIVATE KEY-----", std::nullopt},
      {"-----begin private key-----", std::nullopt},
      {"-----BEGIN PUBLIC KEY-----", std::nullopt},
      {"-----BEGIN PRIVATE KEY BLOCKS-----", std::nullopt},

      {"AKIA" + cycle(kUpperDigits, 16), "aws-access-key"},
      {"ASIA" + cycle(kUpperDigits, 16), "aws-access-key"},
      {"id=AKIA" + cycle(kUpperDigits, 16) + "-x", "aws-access-key"},
      {"AKIA" + cycle(kUpperDigits, 15), std::nullopt},
      {"AKIA" + cycle(kUpperDigits, 17), std::nullopt},
      {"xAKIA" + cycle(kUpperDigits, 16), std::nullopt},
      {"AKIA" + cycle(kUpperDigits, 15) + "a", std::nullopt},
      {"AKIB" + cycle(kUpperDigits, 16), std::nullopt},

      {"ghp_" + alnum(36), "github-token"},
      {"gho_" + alnum(36), "github-token"},
      {"ghu_" + alnum(40), "github-token"},
      {"ghs_" + alnum(36), "github-token"},
      {"ghr_" + alnum(36), "github-token"},
      {"ghp_" + alnum(35), std::nullopt},
      {"ghx_" + alnum(36), std::nullopt},
      {"xghp_" + alnum(36), std::nullopt},
      {"github_pat_" + cycle("aB3_", 22), "github-token"},
      {"github_pat_" + cycle("aB3_", 21), std::nullopt},

      {"glpat-" + alnum_dash(20), "gitlab-token"},
      {"glpat-" + alnum_dash(19), std::nullopt},
      {"_glpat-" + alnum_dash(20), std::nullopt},

      {"xoxa-" + cycle("a1-", 10), "slack-token"},
      {"xoxb-" + cycle("a1-", 10), "slack-token"},
      {"xoxp-" + cycle("a1-", 10), "slack-token"},
      {"xoxo-" + cycle("a1-", 10), "slack-token"},
      {"xoxs-" + cycle("a1-", 10), "slack-token"},
      {"xoxr-" + cycle("a1-", 10), "slack-token"},
      {"xoxb-" + cycle("a1-", 9), std::nullopt},
      {"xoxc-" + cycle("a1-", 10), std::nullopt},

      {"sk_live_" + alnum(16), "stripe-key"},
      {"rk_live_" + alnum(16), "stripe-key"},
      {"sk_live_" + alnum(15), std::nullopt},
      {"sk_test_" + alnum(16), std::nullopt},

      {"AIza" + alnum_dash(35), "google-api-key"},
      {"AIza" + alnum_dash(36), "google-api-key"},
      {"AIza" + alnum_dash(34), std::nullopt},
      {"aiza" + alnum_dash(35), std::nullopt},

      {"npm_" + alnum(36), "npm-token"},
      {"npm_" + alnum(35), std::nullopt},
      {"npm_" + alnum(37), std::nullopt},
      {"(npm_" + alnum(36) + ")", "npm-token"},

      {"pypi-AgE" + alnum_dash(50), "pypi-token"},
      {"pypi-AgE" + alnum_dash(49), std::nullopt},
      {"pypi-AgF" + alnum_dash(50), std::nullopt},

      {"sk-" + alnum_dash(32), "sk-api-key"},
      {"sk-ant-" + alnum(32), "sk-api-key"},
      {"sk-proj-" + alnum(32), "sk-api-key"},
      {"sk-" + alnum(31), std::nullopt},
      {"ask-" + alnum(32), std::nullopt},

      {"eyJ" + alnum_dash(10) + ".eyJ" + alnum_dash(10) + "." + alnum_dash(10), "jwt"},
      {"eyJ" + alnum_dash(9) + ".eyJ" + alnum_dash(10) + "." + alnum_dash(10), std::nullopt},
      {"eyJ" + alnum_dash(10) + ".eyJ" + alnum_dash(9) + "." + alnum_dash(10), std::nullopt},
      {"eyJ" + alnum_dash(10) + ".eyJ" + alnum_dash(10) + "." + alnum_dash(9), std::nullopt},
      {"eyJ" + alnum_dash(10) + ".eyA" + alnum_dash(10) + "." + alnum_dash(10), std::nullopt},

      // A header's credential, whatever the case of its scheme; the token must look random.
      {"Authorization: Bearer Ab3dEf7hIj2lMn9pQr1s", "bearer-token"},
      {"-H 'authorization: bearer Ab3dEf7h.Ij2l~Mn9p/Qr1s+'", "bearer-token"},
      {"Authorization: Basic dXNlcjpodW50ZXIyMDI0", "bearer-token"},
      {"BASIC\tYWRtaW46UzNjcjN0UGFzcw==", "bearer-token"},
      {"Authorization: Bearer YOUR_ACCESS_TOKEN_HERE", std::nullopt},
      {"Authorization: Bearer $TOKEN", std::nullopt},
      {"Authorization: Bearer <token>", std::nullopt},
      {"Authorization: Bearer Ab3dEf7hIj2lMn9", std::nullopt},
      {"Authorization: Basic YTpi", std::nullopt},
      {"send bearer authentication headers", std::nullopt},
      {"Bearer\nAb3dEf7hIj2lMn9pQr1s", std::nullopt},
      {"unbearer Ab3dEf7hIj2lMn9pQr1s", std::nullopt},

      // A password in a URL's user part; placeholders and a user alone pass.
      {"postgres://admin:S3cr3t@db.internal/app", "url-password"},
      {"DATABASE_URL=postgresql://app:hunter2@localhost:5432/app", "url-password"},
      {"redis://:Passw0rd@cache:6379", "url-password"},
      {"mongodb+srv://u:p%40ss2@cluster0.example.net", "url-password"},
      {"https://bot:9f8e7d6c5b4a@example.com/hook", "url-password"},
      {"amqp://guest:!guest@rabbit", "url-password"},
      {"postgres://admin:password@db/app", std::nullopt},
      {"postgres://admin:PASSWORD@db/app", std::nullopt},
      {"postgres://admin:${PASS}@db/app", std::nullopt},
      {"postgres://admin:$DB_PASSWORD@db/app", std::nullopt},
      {"postgres://admin:<password>@db/app", std::nullopt},
      {"postgres://admin:{{password}}@db/app", std::nullopt},
      {"postgres://admin:****@db/app", std::nullopt},
      {"postgres://admin:%PASS%@db/app", std::nullopt},
      {"postgres://admin@db/app", std::nullopt},
      {"git@github.com:org/repo.git", std::nullopt},
      {"https://example.com:8443/a@b", std::nullopt},
      {"http://[::1]:8080/", std::nullopt},
      {"postgres://admin:S3cr3t db/app @", std::nullopt},
      // The password runs to the last @ before the host, whatever it holds; a port and a path
      // is none, and neither is a path with a colon or an @.
      {"postgres://app:q9Zk/3Lm+Xp7Rw==@db", "url-password"},
      {"https://u:p?a#ss1@host", "url-password"},
      {"https://u:abc@def@host/x", "url-password"},
      {"https://u:/Xk9pQ2@host", "url-password"},
      {"http://localhost:5173/@vite/client", std::nullopt},
      {"https://registry.example.com/@scope/pkg", std::nullopt},
      {"https://host/a:b@c", std::nullopt},

      {"api_key: Ab3dEf7hIj2lMn9pQr1s", "assigned-secret"},
      {"API-KEY=Ab3dEf7hIj2lMn9pQr1s", "assigned-secret"},
      {"apikey=Ab3dEf7hIj2lMn9pQr1s", "assigned-secret"},
      {"client_secret = 'Ab3dEf7hIj2lMn9pQr1s'", "assigned-secret"},
      {"\"password\": \"Ab3dEf7hIj2lMn9pQr1s\"", "assigned-secret"},
      {"Credentials=Ab3dEf7hIj2lMn9pQr1s", "assigned-secret"},
      {"PWD=Ab3dEf7hIj2lMn9pQr1s", "assigned-secret"},
      {"token\v=\vAb3dEf7hIj2lMn9pQr1s", "assigned-secret"},
      {"password=abcdefghijklmnop", std::nullopt},
      {"mytoken=Ab3dEf7hIj2lMn9pQr1s", std::nullopt},
      {"tokens=Ab3dEf7hIj2lMn9pQr1s", std::nullopt},
      {"password=Ab3dEf7hIj2lMn9", std::nullopt},
      {"password = Ab3dEf7h,Ij2lMn9pQr1s", std::nullopt},
      // (?i) folding stays ASCII: the long s and the Kelvin sign are not s and k.
      {"\xC5\xBF" "ecret=Ab3dEf7hIj2lMn9pQr1s", std::nullopt},
      {"to\xE2\x84\xAA" "en=Ab3dEf7hIj2lMn9pQr1s", std::nullopt},
      {"", std::nullopt},
      {"plain words about keys, tokens and passwords", std::nullopt},
  };
  for (const RuleCase& c : cases) {
    const std::optional<Found> found = first_match(c.text);
    if (c.rule) {
      ASSERT_TRUE(found.has_value()) << "expected " << *c.rule << " for: " << c.text;
      EXPECT_EQ(found->rule, *c.rule) << c.text;
    } else {
      EXPECT_FALSE(found.has_value()) << "unexpected " << found->rule << " for: " << c.text;
    }
  }
}

// A name may follow any character but an ASCII letter or digit: an underscore prefix such as
// DB_ or MY_ is a word character, so a rule anchored on a word boundary would miss the name
// and let the value through.
TEST(SecretRules, AssignedSecretAfterAPrefixedName) {
  for (const char* name :
       {"DB_PASSWORD", "JWT_SECRET", "GITHUB_TOKEN", "MY_API_KEY", "aws_secret_access_key"}) {
    for (const char* sep : {"=", ": ", " = "}) {
      const std::string text = std::string(name) + sep + "Ab3dEf7hIj2lMn9pQr1s";
      const auto found = first_match(text);
      ASSERT_TRUE(found.has_value()) << text;
      EXPECT_EQ(found->rule, "assigned-secret") << text;
      EXPECT_EQ(found->column, std::string(name).size() + std::string(sep).size() + 1) << text;
    }
  }
  // A letter or digit right before the name still makes it another word.
  for (const char* text : {"DBPASSWORD=Ab3dEf7hIj2lMn9pQr1s", "MY2TOKEN=Ab3dEf7hIj2lMn9pQr1s"}) {
    EXPECT_FALSE(first_match(text).has_value()) << text;
  }
}

TEST(SecretRules, RuleOrderBeatsPositionInTheText) {
  const std::string text = "token=Ab3dEf7hIj2lMn9pQr1s then ghp_" + alnum(36);
  const auto found = first_match(text);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->rule, "github-token");
  EXPECT_EQ(found->column, 33u);
}

TEST(SecretRules, LineAndColumnCountCharacters) {
  const std::string key = "AKIA" + cycle(kUpperDigits, 16);
  struct Case {
    std::string text;
    std::uint64_t line, column;
  };
  const std::vector<Case> cases = {
      {key, 1, 1},
      {"x\n" + key, 2, 1},
      {"a\r\n" + key, 2, 1},           // the line feed ends the line
      {"a\r\nbc\r\n  " + key, 3, 3},
      {"ab\r " + key, 1, 5},           // a lone carriage return is a character
      {"\xC3\xA9 " + key, 1, 3},       // é: two bytes, one column
      {"\xE6\x97\xA5\xE6\x9C\xAC " + key, 1, 4},   // two three-byte characters
      {"\xF0\x9F\x94\x91=" + key, 1, 3},           // a four-byte character
      {"\n\n\xC3\xA9\xC3\xA9\n\xC3\xA9 " + key, 4, 3},
  };
  for (const Case& c : cases) {
    const auto found = first_match(c.text);
    ASSERT_TRUE(found) << c.text;
    EXPECT_EQ(found->line, c.line) << c.text;
    EXPECT_EQ(found->column, c.column) << c.text;
  }
}

TEST(SecretRules, AssignedSecretReportsTheValueNotTheName) {
  const auto found = first_match("config:\n  api_key: Ab3dEf7hIj2lMn9pQr1s");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->rule, "assigned-secret");
  EXPECT_EQ(found->line, 2u);
  EXPECT_EQ(found->column, 12u);

  // A candidate that fails the randomness test does not hide a later one that passes.
  const auto later = first_match("token=aaaaaaaaaaaaaaaaaaaa; secret = \"Ab3dEf7hIj2lMn9pQr1s\"");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->column, 39u);
}

TEST(SecretRules, RandomnessTest) {
  struct Case {
    std::string value;
    bool random;
  };
  const std::vector<Case> cases = {
      {"abcdefghijklmnop", false},        // one kind
      {"abcdeABC12abcdeA", true},         // 16 characters, 3 kinds, exactly 10 distinct
      {"abcdeABC11abcdeA", false},        // 9 distinct
      {"abcdeABC12abcde", false},         // 15 characters
      {"abcdefghij123456", false},        // two kinds
      // 16 characters but 20 bytes: counted as characters; non-ASCII letters are "other".
      {"\xC3\xA9\xC3\xA0\xC3\xBC\xC3\xB6" "abcdef123456", true},
      // Cyrillic letters + ASCII digits + ASCII lower case: three kinds.
      {"\xD0\xB6\xD0\xB7\xD0\xB8\xD0\xB9\xD0\xBA\xD0\xBB" "1234abcdef", true},
      // Cyrillic letters + ASCII digits only: two kinds.
      {"\xD0\xB6\xD0\xB7\xD0\xB8\xD0\xB9\xD0\xBA\xD0\xBB\xD0\xBC\xD0\xBD" "12345678", false},
      {"Ab3dEf7hIj2lMn9pQr1s", true},
      {"ABCDEFGH12345678", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(looks_random(c.value), c.random) << c.value;
  }
  // Through the rule: exactly 16 characters with 10 distinct is refused, with 9 it is not.
  EXPECT_TRUE(first_match("password=abcdeABC12abcdeA"));
  EXPECT_FALSE(first_match("password=abcdeABC11abcdeA"));
  // 15 characters but 17 bytes: the pattern's count is in characters too.
  EXPECT_FALSE(first_match("password=\xC3\xA9\xC3\xA9" "Abcdefg123456"));
  EXPECT_TRUE(first_match("password=\xC3\xA9\xC3\xA9" "Abcdefg1234567"));
}

TEST(SecretRules, AllowanceSkipsOnlyTheNamedRules) {
  const std::string both = "ghp_" + alnum(36) + " password=Ab3dEf7hIj2lMn9pQr1s";
  EXPECT_EQ(first_match(both)->rule, "github-token");
  const auto next = first_match(both, Allow{{"github-token"}});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->rule, "assigned-secret");
  EXPECT_FALSE(first_match("ghp_" + alnum(36) + " password=abcdefghijklmnopqr",
                           Allow{{"github-token"}}));
  EXPECT_FALSE(first_match(both, Allow{{"github-token", "assigned-secret"}}));
}

TEST(SecretRefusals, TextsAndJson) {
  const Found found{"jwt", "a JSON web token", "value", 3, 7};
  EXPECT_EQ(Refused{found}.text(),
            "`value` looks like it holds a JSON web token (rule `jwt`, line 3, column 7), so "
            "nothing was stored: memory is shared with every tool on this machine and shown to "
            "people, so keep credentials out of it. If it is not a secret, write it again with "
            "allow_secret: \"jwt\" (on the command line, --allow-secret jwt).");
  EXPECT_EQ(lorimet::support::json::compact(found.to_json()),
            R"({"rule":"jwt","field":"value","line":3,"column":7})");
  EXPECT_EQ(Refused{OverridesOff{"switched off"}}.text(), "switched off");
  EXPECT_EQ(Refused{RulesNotLoaded{"bad"}}.text(), "the secret rules did not load: bad");
}

// Every sample that a rule refuses: neither the refusal text nor its JSON repeats it.
TEST(SecretRefusals, NeverRepeatTheMatchedText) {
  const std::vector<std::string> secrets = {
      "AKIA" + cycle(kUpperDigits, 16), "ghp_" + alnum(36), "glpat-" + alnum_dash(20),
      "xoxb-" + cycle("a1-", 12),       "sk_live_" + alnum(16), "AIza" + alnum_dash(35),
      "npm_" + alnum(36),               "pypi-AgE" + alnum_dash(50), "sk-ant-" + alnum(32),
      "eyJ" + alnum_dash(10) + ".eyJ" + alnum_dash(10) + "." + alnum_dash(10),
      "Ab3dEf7hIj2lMn9pQr1s"};
  for (const std::string& secret : secrets) {
    const std::string text = "note: password = " + secret;
    const auto found = check_against(compiled(), "value", text, {});
    ASSERT_TRUE(found) << secret;
    const std::string shown = Refused{*found}.text() + lorimet::support::json::compact(found->to_json());
    for (std::size_t i = 0; i + 8 <= secret.size(); ++i) {
      ASSERT_EQ(shown.find(secret.substr(i, 8)), std::string::npos) << secret;
    }
  }
}

// Records keep what a text was about and lose only the secret: each span a rule matches
// becomes the marker (a value given to a name loses the value alone), and what is left passes
// every rule.
TEST(SecretWithholding, EachMatchBecomesTheMarker) {
  const std::string m(kWithheld);
  const std::string aws = "AKIA" + cycle(kUpperDigits, 16);
  const std::string gh = "ghp_" + alnum(36);
  const std::string jwt = "eyJ" + alnum_dash(10) + ".eyJ" + alnum_dash(10) + "." + alnum_dash(10);
  struct Case {
    std::string text, kept;
  };
  const std::vector<Case> cases = {
      {"AWS_ACCESS_KEY_ID=" + aws + " git reset --hard", "AWS_ACCESS_KEY_ID=" + m + " git reset --hard"},
      // A key block without its END line is withheld to the end of the text.
      {"echo '-----BEGIN RSA PRIVATE KEY-----' > k; rm -rf x", "echo '" + m},
      {"GH=" + gh + " git push --force", "GH=" + m + " git push --force"},
      {"DB_PASSWORD=Ab3dEf7hIj2lMn9pQr1s psql", "DB_PASSWORD=" + m + " psql"},
      {"curl -H 'x: " + jwt + "' x", "curl -H 'x: " + m + "' x"},
      {"curl -H 'Authorization: Bearer Ab3dEf7hIj2lMn9pQr1s' x", "curl -H 'Authorization: Bearer " + m + "' x"},
      {"psql postgres://admin:S3cr3t@db/app", "psql postgres://admin:" + m + "@db/app"},
      // Two rules over one span, and two apart.
      {"password=" + gh + " and " + aws, "password=" + m + " and " + m},
      {aws + " " + aws, m + " " + m},
      // Nothing that looks like a credential: unchanged.
      {"rm -rf build", "rm -rf build"},
      // A URL's password of one kind of character passes the document's rule, but not the class
      // that widens it; the word that names what stands there is a placeholder.
      {"postgres://admin:correcthorse@db/app", "postgres://admin:" + m + "@db/app"},
      {"postgres://admin:password@db/app", "postgres://admin:password@db/app"},
      // A URL within what is no password: a port and a path, or a template.
      {"open http://localhost:5173/login?next=postgres://admin:S3cr3t@db/app",
       "open http://localhost:5173/login?next=postgres://admin:" + m + "@db/app"},
      {"x://:{{y://u:S3cr3t@h}}@z", "x://:{{y://u:" + m + "@z"},
      {"", ""},
  };
  for (const Case& c : cases) {
    const std::string kept = withhold(c.text);
    EXPECT_EQ(kept, c.kept) << c.text;
    EXPECT_FALSE(check("text", kept, Allow{})) << kept;
  }
  // The words that name a URL's password are placeholders in one case only; a spelling of mixed
  // case that a write refuses (`PWd`) a record withholds.
  for (const std::string word : {"pass", "pwd", "pw"}) {
    for (unsigned mask = 0; mask < (1u << word.size()); ++mask) {
      std::string spelled = word;
      for (std::size_t i = 0; i < word.size(); ++i)
        if (mask & (1u << i)) spelled[i] = static_cast<char>(spelled[i] - 'a' + 'A');
      const bool one_case = mask == 0 || mask + 1 == (1u << word.size());
      const std::string text = "redis-cli -u redis://:" + spelled + "@cache:6379 ping";
      const bool refused = check("text", text, Allow{}).has_value();
      EXPECT_FALSE(one_case && refused) << text;
      const std::string kept = withhold(text);
      EXPECT_EQ(kept, refused ? "redis-cli -u redis://:" + m + "@cache:6379 ping" : text) << text;
      EXPECT_FALSE(check("text", kept, Allow{})) << kept;
    }
  }
}

// What a command spells that a stored value rarely does: each is withheld in a record even where
// the credential rules would let it through, and the words around it stay.
TEST(SecretWithholding, CommandShapes) {
  const std::string m(kWithheld);
  const std::string hex48 = cycle("0123456789abcdef", 48);
  const std::string hex40 = cycle("0123456789abcdef", 40);
  const std::string b64 = cycle("Zx9+Qw3/Er5=", 86) + "==";
  struct Case {
    std::string text, kept;
  };
  const std::vector<Case> cases = {
      // A private key block whole, END line included, whether its lines are real or escaped.
      {"printf '%s' '-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA7\n-----END RSA PRIVATE KEY-----' > k.pem && rm -rf x",
       "printf '%s' '" + m + "' > k.pem && rm -rf x"},
      {"echo -e '-----BEGIN OPENSSH PRIVATE KEY-----\\nb3BlbnNzaC1rZXk\\n-----END OPENSSH PRIVATE KEY-----' > id",
       "echo -e '" + m + "' > id"},
      {"cat <<EOF > k\n-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBg\n", "cat <<EOF > k\n" + m},
      {"-----BEGIN PUBLIC KEY-----\nMIIBIjANBg\n-----END PUBLIC KEY-----",
       "-----BEGIN PUBLIC KEY-----\nMIIBIjANBg\n-----END PUBLIC KEY-----"},
      // A value given to a name with password, passwd, secret or token in it, of any length.
      {"PASSWORD=abcdefghijklmn psql", "PASSWORD=" + m + " psql"},
      {"PGPASSWORD=hunter2 psql -h db", "PGPASSWORD=" + m + " psql -h db"},
      {"export DB_PASSWORD='my pass' && make", "export DB_PASSWORD=" + m + " && make"},
      {"client_secret=\"a \\\" b\" x", "client_secret=" + m + " x"},
      {"PASSWORD=\"never closed x y", "PASSWORD=" + m},
      {"PASSWORD=pa\\ ss psql", "PASSWORD=" + m + " psql"},
      {"mysql_passwd=x; ls", "mysql_passwd=" + m + "; ls"},
      {"GITHUB_TOKEN=abc ./deploy", "GITHUB_TOKEN=" + m + " ./deploy"},
      {"curl 'https://x/api?token=abc123&page=2'", "curl 'https://x/api?token=" + m + "&page=2'"},
      {R"(curl -d '{"password":"hunter2","user":"bob"}' x)", R"(curl -d '{"password":)" + m + R"(,"user":"bob"}' x)"},
      {R"(curl -d "{\"password\":\"hunter2\"}" x)", R"(curl -d "{\"password\":)" + m + R"(}" x)"},
      {"Secret: hunter2", "Secret: " + m},
      {"if [ \"$TOKEN\" == \"abc\" ]", "if [ \"$TOKEN\" == " + m + " ]"},
      // An option so named and its value, attached or after a blank.
      {"docker login --password hunter2 -u bob registry", "docker login --password " + m + " -u bob registry"},
      {"docker login --password=hunter2 registry", "docker login --password=" + m + " registry"},
      {"docker login --password-stdin -u bob < pw.txt", "docker login --password-stdin -u bob < pw.txt"},
      {"vault login --token 's.abc' && terraform apply", "vault login --token " + m + " && terraform apply"},
      // The password attached to -p, after the MySQL clients only.
      {"mysql -u root -phunter2 shop", "mysql -u root -p" + m + " shop"},
      {"mysqldump -h db -p'pw 1' shop > x.sql", "mysqldump -h db -p" + m + " shop > x.sql"},
      {"/usr/bin/mariadb -pS3cret", "/usr/bin/mariadb -p" + m},
      {"mysql -u root -p shop", "mysql -u root -p shop"},
      {"mysql -u root db", "mysql -u root db"},
      {"ls -p; ssh -p2222 host", "ls -p; ssh -p2222 host"},
      {"apt install mysql-client -y", "apt install mysql-client -y"},
      // Bearer or Basic and a word of 16 characters or more, random-looking or not.
      {"curl -H 'Authorization: Bearer " + hex48 + "' x", "curl -H 'Authorization: Bearer " + m + "' x"},
      {"curl -H 'authorization: basic dXNlcjpwYXNzd29yZA==' x", "curl -H 'authorization: basic " + m + "' x"},
      {"BEARER abcdefghijklmnop", "BEARER " + m},
      {"Bearer abcdefghijklmno", "Bearer abcdefghijklmno"},
      {"Bearer short", "Bearer short"},
      // Read once continued lines are joined and %-escapes decoded; the bytes read are withheld.
      {"export AWS_ACCESS_KEY_ID=AKIAQ7W2E9\\\nR4T1Y6U3I8 && git reset --hard",
       "export AWS_ACCESS_KEY_ID=" + m + " && git reset --hard"},
      {"curl -H 'Authorization: Bearer 0123456789abcdef\\\r\nabcdef' x", "curl -H 'Authorization: Bearer " + m + "' x"},
      {"psql postgres%3A%2F%2Fadmin%3AS3cr3tPa55%40db.internal%2Fapp -c x",
       "psql postgres%3A%2F%2Fadmin%3A" + m + "%40db.internal%2Fapp -c x"},
      {"curl 'https://x/?q=a%20b&token%3Dabc'", "curl 'https://x/?q=a%20b&token%3D" + m + "'"},
      {"curl -H Authorization%3A%20Bearer%20" + hex48, "curl -H Authorization%3A%20Bearer%20" + m},
      // A URL's password, whatever it is made of; the user and the host stay.
      {"psql postgres://app:correcthorsebatterystaple@db -c x", "psql postgres://app:" + m + "@db -c x"},
      {"curl https://deploy:918273645546@ci/job", "curl https://deploy:" + m + "@ci/job"},
      {"redis-cli -u redis://:SUPERSECRETPASSWORD@cache:6379", "redis-cli -u redis://:" + m + "@cache:6379"},
      {"git clone https://bob@corp.example:pa:ss@w@git.example/r.git", "git clone https://bob@corp.example:" + m + "@git.example/r.git"},
      // The user and password curl takes after -u or --user.
      {"curl -u admin:hunter2 https://x/api", "curl -u " + m + " https://x/api"},
      {"curl -s 'https://x/?a=1&b=2' --user 'admin:pw 1' -o out", "curl -s 'https://x/?a=1&b=2' --user " + m + " -o out"},
      {"curl --user=admin:pw https://x", "curl --user=" + m + " https://x"},
      {"curl -uadmin:pw https://x", "curl -u" + m + " https://x"},
      // An Authorization header's value after its scheme, whatever the scheme; a lone value of 16.
      {"curl -H 'Authorization: token " + hex40 + "' https://api.github.com", "curl -H 'Authorization: token " + m + "' https://api.github.com"},
      {"curl -H \"proxy-authorization: Digest a1b2c3\" x", "curl -H \"proxy-authorization: Digest " + m + "\" x"},
      {R"(fetch(u, {headers: {"Authorization": "ApiKey k1 k2"}}))", R"(fetch(u, {headers: {"Authorization": "ApiKey )" + m + R"("}}))"},
      {"> Authorization: Basic dXNlcjpw", "> Authorization: Basic " + m},
      {"curl -H Authorization:" + hex40 + " x", "curl -H Authorization:" + m + " x"},
      // A .netrc entry's password, on one line or several.
      {"echo 'machine api.example.com login bob password pw1' >> ~/.netrc", "echo 'machine api.example.com login bob password " + m + "' >> ~/.netrc"},
      {"machine h\n  login bob\n  account x\n  password pw1\n", "machine h\n  login bob\n  account x\n  password " + m + "\n"},
      {"default login anonymous password me@example.com", "default login anonymous password " + m},
      // -p after sshpass and after docker login.
      {"sshpass -p hunter2 ssh -p 2222 host", "sshpass -p " + m + " ssh -p 2222 host"},
      {"sshpass -v -phunter2 scp f host:", "sshpass -v -p" + m + " scp f host:"},
      {"docker login -u bob -p hunter2 registry.example.com", "docker login -u bob -p " + m + " registry.example.com"},
      {"docker login -p=hunter2 r", "docker login -p=" + m + " r"},
      // openssl's pass: values.
      {"openssl rsa -in k.pem -passin pass:hunter2 -passout pass:'new pw' -out o.pem",
       "openssl rsa -in k.pem -passin pass:" + m + " -passout pass:" + m + " -out o.pem"},
      // Tokens that say what they are, and an Azure connection string's keys.
      {"HF=hf_" + alnum(34) + " python train.py", "HF=" + m + " python train.py"},
      {"curl -d key=SG." + alnum_dash(22) + "." + alnum_dash(43) + " x", "curl -d key=" + m + " x"},
      {"az storage blob list --connection-string 'DefaultEndpointsProtocol=https;AccountName=shop;AccountKey=" + b64 + ";EndpointSuffix=core.windows.net'",
       "az storage blob list --connection-string 'DefaultEndpointsProtocol=https;AccountName=shop;AccountKey=" + m + ";EndpointSuffix=core.windows.net'"},
      {"Endpoint=sb://ns.servicebus.windows.net/;SharedAccessKeyName=root;SharedAccessKey=" + b64,
       "Endpoint=sb://ns.servicebus.windows.net/;SharedAccessKeyName=root;SharedAccessKey=" + m},
      // Words that stay.
      {"git push --force origin main", "git push --force origin main"},
      {"grep -r token src/ && cat secrets.md", "grep -r token src/ && cat secrets.md"},
      {"echo 100% done \\\n && make", "echo 100% done \\\n && make"},
      {"grep -rn password src/", "grep -rn password src/"},
      {"docker run -p 8080:80 nginx", "docker run -p 8080:80 nginx"},
      {"docker login -u bob --password-stdin < pw; docker run -p 80:80 x", "docker login -u bob --password-stdin < pw; docker run -p 80:80 x"},
      {"curl -s -A 'x' --user-agent y https://x/a?b=c:d@e | sort -u", "curl -s -A 'x' --user-agent y https://x/a?b=c:d@e | sort -u"},
      {"git clone ssh://git@github.com:22/org/repo.git https://github.com/org/repo", "git clone ssh://git@github.com:22/org/repo.git https://github.com/org/repo"},
      {"grep -rn Authorization: src/", "grep -rn Authorization: src/"},
      {"grep -rn 'Authorization:' src/", "grep -rn 'Authorization:' src/"},
      {"sshpass -f pw.txt ssh -p 2222 host", "sshpass -f pw.txt ssh -p 2222 host"},
      {"pytest -q | grep pass: ; echo bypass:x", "pytest -q | grep pass: ; echo bypass:x"},
      {"pip install huggingface_hub && python -c 'hf_hub_download()'", "pip install huggingface_hub && python -c 'hf_hub_download()'"},
      {"echo AccountName=shop", "echo AccountName=shop"},
  };
  for (const Case& c : cases) {
    const std::string kept = withhold(c.text);
    EXPECT_EQ(kept, c.kept) << c.text;
    EXPECT_EQ(withhold(kept), kept) << "withheld again: " << kept;
    EXPECT_FALSE(check("text", kept, Allow{})) << kept;
  }
}

// Credentials by class, each in several of the forms a shell, a header or a configuration gives
// them: each is withheld, and the words around it stay.
TEST(SecretWithholding, CredentialClasses) {
  const std::string m(kWithheld);
  const std::string hex32 = cycle("0123456789abcdef", 32);
  const std::string hex40 = cycle("0123456789abcdef", 40);
  struct Case {
    std::string text, kept;
  };
  // A URL's user part: the password whatever it holds, up to the last @ before the host; a user
  // that looks like a token. The scheme and the host stay.
  const std::vector<Case> url_user_parts = {
      {"psql postgres://app:q9Zk/3Lm+Xp7Rw==@db -c x", "psql postgres://app:" + m + "@db -c x"},
      {"git clone https://bob:p?a#s!s$w%rd@git.example/r", "git clone https://bob:" + m + "@git.example/r"},
      {"mongodump --uri 'mongodb+srv://admin:S3c/ret+Pw==@cluster0.example.net/db'",
       "mongodump --uri 'mongodb+srv://admin:" + m + "@cluster0.example.net/db'"},
      {"git clone https://" + hex40 + "@github.com/o/r", "git clone https://" + m + "@github.com/o/r"},
      {"git remote add o https://oauth2:" + alnum(30) + "@gitlab.example.com/o/r",
       "git remote add o https://oauth2:" + m + "@gitlab.example.com/o/r"},
  };
  // Names that mark a secret: the value given to them, whatever its length, alphabet or form.
  const std::vector<Case> names = {
      {"export DD_API_KEY=" + hex32, "export DD_API_KEY=" + m},
      {"curl -H \"X-API-Key: " + hex32 + "\" https://api.example.com",
       "curl -H \"X-API-Key: " + m + "\" https://api.example.com"},
      {"curl -H 'PRIVATE-TOKEN: abc' -H 'apikey: " + hex32 + "' x", "curl -H 'PRIVATE-TOKEN: " + m + "' -H 'apikey: " + m + "' x"},
      {"curl -H X-Auth-Token:" + hex32 + " x", "curl -H X-Auth-Token:" + m + " x"},
      {"stripe listen --api-key " + hex32, "stripe listen --api-key " + m},
      {"keytool -genkey -keystore k.jks -storepass S3cret -keypass S3cret2", "keytool -genkey -keystore k.jks -storepass " + m + " -keypass " + m},
      {"MYSQL_PWD=S3cret mysql -u root", "MYSQL_PWD=" + m + " mysql -u root"},
      {"export REDISCLI_AUTH=pw && redis-cli", "export REDISCLI_AUTH=" + m + " && redis-cli"},
      {"redis-cli --pass pw ping", "redis-cli --pass " + m + " ping"},
      {"python manage.py --db-pass pw", "python manage.py --db-pass " + m},
      {"mount -t cifs //fs/s /mnt -o user=bob,password=pw,vers=3", "mount -t cifs //fs/s /mnt -o user=bob,password=" + m + ",vers=3"},
      {"java -Djavax.net.ssl.keyStorePassword=pw -jar a.jar", "java -Djavax.net.ssl.keyStorePassword=" + m + " -jar a.jar"},
      {"./gradlew publish -PossrhPassword=pw -Psigning.password=pw", "./gradlew publish -PossrhPassword=" + m + " -Psigning.password=" + m},
      {"curl -d '{\"auth\": \"" + hex32 + "\"}' x", "curl -d '{\"auth\": " + m + "}' x"},
      {"password: hunter2", "password: " + m},
      {"aws configure set aws_secret_access_key wJalrXUtnFEMI/K7MDENG", "aws configure set aws_secret_access_key " + m},
      {"yarn config set npmAuthToken abc", "yarn config set npmAuthToken " + m},
      {"npm config set //registry.npmjs.org/:_authToken " + hex32, "npm config set //registry.npmjs.org/:_authToken " + m},
      {"git config --global github.token abc", "git config --global github.token " + m},
      {"poetry config http-basic.corp bob pw", "poetry config http-basic.corp bob " + m},
      {"kubectl create secret generic db --from-literal=user=bob --from-literal=pw=x",
       "kubectl create secret generic db --from-literal=user=bob --from-literal=pw=" + m},
      {"gh secret set DEPLOY --body abc", "gh secret set DEPLOY --body " + m},
      {"printf '<server><password>S3cret</password></server>' > settings.xml",
       "printf '<server><password>" + m + "</password></server>' > settings.xml"},
      {"rclone config create s3 s3 access_key abc secret_access_key def", "rclone config create s3 s3 access_key " + m + " secret_access_key " + m},
      {"python -c \"os.environ['API_KEY']='abc'\"", "python -c \"os.environ['API_KEY']=" + m + "\""},
      {"export SSHPASS=abc AZURE_STORAGE_KEY=def", "export SSHPASS=" + m + " AZURE_STORAGE_KEY=" + m},
  };
  // Password options of common tools whose option names say nothing, behind the tool's other
  // options, attached or after a blank, among combined single-letter flags.
  const std::vector<Case> tools = {
      {"mariadb-dump -uroot -pS3cret shop", "mariadb-dump -uroot -p" + m + " shop"},
      {"redis-cli -h cache -a S3cret ping", "redis-cli -h cache -a " + m + " ping"},
      {"sqlcmd -S db -U sa -P 'Str0ng!Pass' -Q 'select 1'", "sqlcmd -S db -U sa -P " + m + " -Q 'select 1'"},
      {"mongosh -u admin -p S3cret --authenticationDatabase admin", "mongosh -u admin -p " + m + " --authenticationDatabase admin"},
      {"zip -rP S3cret out.zip dir", "zip -rP " + m + " out.zip dir"},
      {"unzip -qo -P S3cret a.zip", "unzip -qo -P " + m + " a.zip"},
      {"7z x -pS3cret a.7z", "7z x -p" + m + " a.7z"},
      {"openssl enc -aes-256-cbc -k S3cret -in a", "openssl enc -aes-256-cbc -k " + m + " -in a"},
      {"ssh-keygen -p -P old -N new -f key", "ssh-keygen -p -P " + m + " -N " + m + " -f key"},
      {"ssh-keygen -qN S3cret -f key", "ssh-keygen -qN " + m + " -f key"},
      {"keytool -storepasswd -new N3w -keystore k.jks", "keytool -storepasswd -new " + m + " -keystore k.jks"},
      {"ldapsearch -x -D cn=admin -w S3cret -b dc=ex", "ldapsearch -x -D cn=admin -w " + m + " -b dc=ex"},
      {"ldapadd -xw S3cret -f x.ldif", "ldapadd -xw " + m + " -f x.ldif"},
      {"smbclient //fs/share -U 'bob%S3cret'", "smbclient //fs/share -U 'bob%" + m + "'"},
      {"rpcclient -U \"DOM\\\\bob%S3cret\" host", "rpcclient -U \"DOM\\\\bob%" + m + "\" host"},
      {"htpasswd -b .htpasswd bob S3cret", "htpasswd -b .htpasswd bob " + m},
      {"htpasswd -nbB bob S3cret > users", "htpasswd -nbB bob " + m + " > users"},
      {"echo S3cret | sudo -S apt-get update", "echo " + m + " | sudo -S apt-get update"},
      {"printf '%s' 'S3cret' | podman login --password-stdin -u bob quay.io",
       "printf '%s' " + m + " | podman login --password-stdin -u bob quay.io"},
      {"echo 'bob:S3cret' | sudo chpasswd", "echo " + m + " | sudo chpasswd"},
      {"http -a bob:S3cret https://x", "http -a " + m + " https://x"},
      {"signtool sign /f c.pfx /p S3cret app.exe", "signtool sign /f c.pfx /p " + m + " app.exe"},
      {"net use Z: \\\\srv\\share S3cret /user:bob", "net use Z: \\\\srv\\share " + m + " /user:bob"},
      {"secretsdump.py corp/admin:S3cret@10.0.0.5", "secretsdump.py corp/admin:" + m + "@10.0.0.5"},
      {"$p = ConvertTo-SecureString 'S3cret' -AsPlainText -Force", "$p = ConvertTo-SecureString " + m + " -AsPlainText -Force"},
      {"passwd --stdin bob <<< 'S3cret'", "passwd --stdin bob <<< " + m},
      {"helm registry login -u bob -p S3cret r.example.com", "helm registry login -u bob -p " + m + " r.example.com"},
      {"sqlplus scott/tiger@orcl", "sqlplus scott/" + m + "@orcl"},
      {"echo 'db:5432:app:bob:S3cret' >> ~/.pgpass", "echo 'db:5432:app:bob:" + m + "' >> ~/.pgpass"},
  };
  // Tokens by their look, with nothing around them, and by a prefix that says what they are.
  const std::vector<Case> tokens = {
      {"vault login hvs.CAESIJ9mXyZq1Bc2De3Fg4Hi5Jk6Lm7No8Pq9Rs0Tu", "vault login " + m},
      {"curl -X POST https://hooks.slack.com/services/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 -d x",
       "curl -X POST https://hooks.slack.com/services/" + m + " -d x"},
      {"deploy --to Zq8wX3vB6nM1kL4jH7gF2sD5aP9oI0uYt", "deploy --to " + m},
      {"stripe --key sk_test_4eC39HqLyjWDarjtT1zdp7dc", "stripe --key " + m},
      {"doctl auth init -t dop_v1_" + cycle("0123456789abcdef", 64), "doctl auth init -t " + m},
  };
  // printf's and echo -e's escapes read as the line breaks they print.
  const std::vector<Case> escapes = {
      {"printf 'machine h\\nlogin bob\\npassword S3cret\\n' >> ~/.netrc", "printf 'machine h\\nlogin bob\\npassword " + m + "\\n' >> ~/.netrc"},
      {"echo -e 'default\\nlogin bob\\npassword S3cret' > ~/.netrc", "echo -e 'default\\nlogin bob\\npassword " + m + "' > ~/.netrc"},
  };
  for (const auto* table : {&url_user_parts, &names, &tools, &tokens, &escapes}) {
    for (const Case& c : *table) {
      const std::string kept = withhold(c.text);
      EXPECT_EQ(kept, c.kept) << c.text;
      EXPECT_EQ(withhold(kept), kept) << "withheld again: " << kept;
      EXPECT_EQ(client_name(c.text), kUnnamedClient) << c.text;
    }
  }
}

// What names no credential stays word for word: test ids and file names with credential words,
// port options, searches for a word, names in code, hex ids, switches that take no value.
TEST(SecretWithholding, HarmlessTextStays) {
  for (std::string_view text : {
           "FAIL tests/auth/test_token.py::test_refresh",
           "printf '%s' \"$PW\" | podman login --password-stdin -u bob quay.io",
           // Code that reads a credential from elsewhere, references, a credential's settings,
           // placeholders, a key's fingerprint, a user's name alone, a build secret's settings.
           "let token = localStorage.getItem(\"x_token\");", "const api_key = process.env.API_KEY;",
           "password = req.body.password", "PASSWORD_MIN_LENGTH=12", "x --token-ttl 3600", "DB_PASSWORD=********",
           "password: null", "db_password: !vault |", "echo \"$TOKEN\" | gh auth login --with-token",
           "TOKEN=${{ secrets.GH_TOKEN }}",
           "256 SHA256:uNiVztksCsDhcc0u9e8BujQXVUpKZIDTMczCvj3tD2s bob@host (ED25519)", "curl -u bob https://x/",
           "docker build --secret id=npmrc,src=$HOME/.npmrc .",
           "kubectl create secret generic db --from-literal=username=bob",
           // A package at a version, a key's listing, a public key, a module's checksum, a call
           // in code, a placeholder, a reference in a URL, a parameter's default, a key's file, a
           // credential's hasher, store, signing key and id, a file given for a secret.
           "npm install lodash/fp@4.17.21", "x --sort-key name", "sec   rsa4096/422FF268F517F557 2021-03-10 [SC]",
           "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIUaZWRjr6YrGCXFhKTGDL9c2nP/MoiDMPbduNX7Af0k0= bob@h",
           "github.com/a/b v9.4.13 h1:4wl5J7+Z9PmMV7p1grS1lYVMucKMshmtnCYy4omGLBA=",
           "auto token = std::getenv(\"X_TOKEN\");", "x --api-key YOUR_API_KEY list",
           "git clone https://x-access-token:${GH_TOKEN}@h/a/b.git", "TOKEN=${TOKEN:?must be set}", "x --ssh-key ~/.ssh/id_rsa",
           "PASSWORD_HASHER=argon2id", "x --password-store=basic", "git config --global user.signingkey C15B84CEC8196A9C",
           "aws secretsmanager get-secret-value --secret-id prod/db",
           "kubectl create secret generic v --from-file=password=./secrets/password.txt", "x env add NAME production",
           // Placeholders that ask for the value, a user's name in a prompt or an error, a cache
           // named for tokens, a page's field, a YAML tag that reads a variable, calls that read
           // or ask for a credential.
           "RUNDJAB_CLI_AUTH_TOKEN=your-api-key-here", "token: xxxxxxxxxxxxxxxx", "api_key: \"...\"",
           "FATAL:  password authentication failed for user \"backup_admin96\"",
           "getpass.getpass(\"Password for dbadmin36: \")", "private readonly tokenCache = new Map<string, Token>();",
           "const passwordInput = document.querySelector('#password');", "password: !env_var X_AUTH_TOKEN",
           "password = os.environ.get(\"DB_PASSWORD\")", "token = getpass(\"Token: \")",
           "pytest tests/auth/test_token.py::test_refresh -k password",
           "ERROR tests/test_password_reset.py::test_reset_email - AssertionError",
           "ssh -p 2222 deploy@host", "docker run -p 8080:80 nginx", "mysql -P 3306 -h db -u root -p shop",
           "psql -p 5433 -h localhost -U app", "grep -rn password src/", "curl --user-agent x https://x",
           "kubectl get secret db -o yaml", "kubectl get secret db -o jsonpath='{.data.password}' | base64 -d",
           "openssl rand -hex 32", "git show 3f786850e387550fdab836ed7e6dc881de23001b",
           "docker pull nginx@sha256:0d17b565c37bcbd895e9d92315a05c1c3c9a29f762b011a10c54a66cd53c9b31",
           "echo 550e8400-e29b-41d4-a716-446655440000",
           "javac src/main/java/com/example/Http2ClientFactoryTest.java",
           "grep -rn getUserAccessTokenProvider src/", "go test ./... -run TestRefreshTokenRotationWithExpiredSession",
           "kubectl apply -f io_k8s_api_core_v1_PodSpec_v1beta1.json",
           "python train.py --tokenizer bert-base-uncased --max-tokens 512",
           "git commit -m \"auth: handle expired tokens\"", "curl https://registry.npmjs.org/@scope/pkg",
           "curl https://host/a:b@c", "open http://localhost:5173/@vite/client",
           "docker login -u bob --password-stdin registry.example.com",
           "ssh-keygen -t ed25519 -N \"\" -f ~/.ssh/id_ed25519", "ansible-playbook site.yml --ask-become-pass -i hosts",
           "git config --global credential.helper store", "docker build -t myorg/secret-scanner:v1.2.3 .",
           "make test TOKENIZERS_PARALLELISM=false", "cargo test auth::token::tests::refresh",
           "echo hello | sudo tee /etc/motd", "cat token.txt | docker login --password-stdin",
           "zip -r out.zip src -x '*.pyc'", "redis-cli -h cache -p 6379 ping", "openssl req -new -key k.pem -out c.csr",
           "npm install --integrity sha512-z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg",
           "export CACHE_BYPASS=1", "python deploy.py --image myorg/app:1.0@sha256:abc", "openssl enc -aes256 -pass stdin -in a -out b",
           "gcloud auth activate-service-account --key-file=sa.json",
           // A plain yes or no after a credential's name, a program's path after a name that
           // names one, every integrity value, and the same options a password takes holding a
           // user's id, a port, a number or a path.
           "ssh -o PasswordAuthentication=no host", "ERROR 1045 (28000): Access denied for user 'root'@'localhost' (using password: YES)",
           "GIT_ASKPASS=/usr/local/bin/askpass-helper git fetch", "export SSH_AUTH_SOCK=/run/user/1000/ssh-agent.socket",
           "npm install --integrity sha384-oqVuAfXRKap7fdgcCY5uykM6+R9GqQ8K/uxy9rx7HNQlGYl1kPzQho1wx4JwY8wC",
           "npm install --integrity sha256-z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg=",
           "docker run -u 1000 -p 8080:80 nginx", "psql -U app -p 5432", "docker login --password-stdin < ~/pw.txt",
           "docker login -u bob --password-file ~/.config/registry/pw.txt registry.example.com",
           "git commit -m \"fix password reset\"", "pytest tests/test_auth.py -k test_token", "ssh -p 2222 user@host",
           "tar -xkf a.tar", "ls -la", "make -k", "curl -k https://example.com/health", "kubectl -n ns get pods",
           "mysql -u root -p shop_db -e 'select 1'", "journalctl -u nginx -p err --since today",
           "kubectl patch deploy api -p '{\"metadata\":{\"labels\":{\"tier\":\"web\"}}}'", "gcc -o app main.c -lssl -Wall -Wl,-rpath,/opt/lib",
           "sort -u -k2,2n data.txt", "echo y | ssh-keygen -q -t rsa -N '' -f key", "unset GITHUB_TOKEN NPM_TOKEN",
           "python manage.py createsuperuser --username admin --email admin@example.com",
           "kubectl logs -p api-7f9c8b6d5-x2b4q", "curl -s -o /dev/null -w '%{http_code}' -k https://x",
           // Lines of output that speak of credentials in sentences.
           "psql: error: FATAL:  password authentication failed for user \"app\"",
           "Login failed for user 'sa'. Reason: Password did not match that for the login provided.",
           "Enter passphrase for key '/home/bob/.ssh/id_ed25519':", "remote: Invalid username or password.",
           "npm ERR! 401 Unauthorized - authentication token not provided",
           "Warning: your password will be echoed to the terminal!",
       })
    EXPECT_EQ(withhold(text), text);
}

// Each shape compiles at its first use, which many a process never reaches: all of them compile.
TEST(SecretWithholding, EveryShapeCompiles) {
  const lorimet::guard::record_shapes::Shapes shapes = lorimet::guard::record_shapes::compile();
  ASSERT_FALSE(shapes.empty());
  for (std::size_t i = 0; i < shapes.size(); ++i) EXPECT_TRUE(shapes[i]->ready()) << "shape " << i;
}

// The CPU time this thread spends on `work`, the least of `runs` runs: what other processes do on a
// loaded machine is not counted, and the least run is the one least disturbed.
double thread_seconds(int runs, const std::function<void()>& work) {
  double least = std::numeric_limits<double>::infinity();
  for (int i = 0; i < runs; ++i) {
    timespec start{}, end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    work();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    least = std::min(least, double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) * 1e-9);
  }
  return least;
}

// A text of n characters cycling through `unit`.
std::function<std::string(std::size_t)> repeated(std::string unit) {
  return [unit = std::move(unit)](std::size_t n) { return cycle(unit, n); };
}

// Whether `work` grows linearly on a hostile text: of the same text made at two sizes sixteen
// times apart, the larger costs at most eight times sixteen as much (a quadratic walk costs 256
// times; a linear one up to about six times its share once a matcher's cache of states no longer
// holds what the text needs). No duration is asserted: only the ratio of the two, and a run too
// short to measure (under a millisecond at the larger size) says nothing against it.
constexpr std::size_t kSmallHostile = 64 << 10, kLargeHostile = 1 << 20;
::testing::AssertionResult grows_linearly(const std::function<std::string(std::size_t)>& make,
                                          const std::function<void(const std::string&)>& work) {
  const std::string small = make(kSmallHostile), large = make(kLargeHostile);
  const double least_measured = 1e-3 / double(kLargeHostile / kSmallHostile);
  const double small_seconds = std::max(thread_seconds(2, [&] { work(small); }), least_measured);
  const double large_seconds = thread_seconds(2, [&] { work(large); });
  const double ratio = large_seconds / small_seconds;
  // An unoptimised or instrumented build's costs are not its own: there the texts are only run.
#if defined(NDEBUG) && !LORIMET_TEST_SANITIZED
  constexpr bool measured = true;
#else
  constexpr bool measured = false;
#endif
  if (!measured || ratio <= 8.0 * double(kLargeHostile / kSmallHostile)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "sixteen times the text costs " << ratio << " times as much: "
                                       << small.substr(0, 40);
}

// Hostile texts are withheld in time linear in their length (the same text at two sizes costs in
// proportion), and the withholding ends with a text of bounded size.
TEST(SecretWithholding, HostileInputsRunInLinearTime) {
  const std::vector<std::string> units = {
      "--password ", "token=\"", "x_secret: '", "mysql ",
      "mysql -p",    "%41",      "%2",          "\\\n",
      "-----BEGIN RSA PRIVATE KEY----- ", "Bearer ", "password=\\",
      "token%3D%5C%0A",
      "curl -u ",       "curl x&",   "a://b:c",   "a://b:@",
      "Authorization: x ", "authorization:\\", "machine a login b ",
      "sshpass -v ",    "sshpass -pp", "docker login ", "pass:",
      "hf_",            "SG.aaaaaaaaaaaaaaaa", "AccountKey=",
      "echo a ",        "echo a | sudo ", "htpasswd -b ", "rabbitmqctl add_user a ",
      "sqlplus a/",     "zip -",     "secrets set a=", "aB3cD4eF5gH6",
      "x://a:",         "x://" + alnum(20), "-storepass ", "X-Api-Key:",
      "\\npassword ", "smbclient -U a%", "hvs.",
      // The command-context rules: one long command, a long pipeline, quotes never closed,
      // here-strings and here-documents, nested commands.
      "x <<< ",       "echo a | secret ", "-u a -p ",  "-u bob:",  "user a ",
      "'",            "\"",            "$(",         "cat <<E\n", "sh -c '",
      "set -x TOKEN ", "key=\"a\" value=\"", "f(\"", "'PW', ",   "aB3/cD4+",
      // Values judged by what stands around them: SQL rows, calls, values a comma or a `;`
      // cuts, one-line programs, Windows options, quoted strings piped on.
      "insert into t(a, password) values ('", "INSERT INTO t (", "x.hashpw(b'a', ",
      "--api-key a,b;c&", "python3 -c 'print(\"", "/password:", "\"a b\" | x login --password-stdin ",
      "passwd appuser ", "connect a using ", "-H 'X-Token: a b ",
      "expect \"password:\"\nsend \"", "a/bcdefgh@", "a:bcdefgh@tcp(", "secrets set a ",
      "token: ", "--key ", "@'\n", "'a password=b c ", "insert into t(password) values ('a', ",
      "session=", "SET PASSWORD FOR a = ", "token = f(\"a", "'a' => ", "x auth a ",
  };
  for (const std::string& unit : units) {
    EXPECT_TRUE(grows_linearly(repeated(unit), [](const std::string& text) {
      const std::string kept = withhold(text);
      EXPECT_LE(kept.size(), 40 * text.size()) << text.substr(0, 40);
    }));
  }
}

// A credential's name and its separator again and again in one word (`(token:(token:...`, as a
// minified script can hold): each value the word holds is judged once, never read again to the
// word's end, on the write road and in a record alike.
TEST(SecretWithholding, NamesJoinedInOneWordRunInLinearTime) {
  const std::vector<std::string> leads = {"(", "{", "[", ",", ";", "&", "|", "<", ")"};
  const std::vector<std::string> names = {"token", "secret", "password", "api_key", "passwd", "AUTH_TOKEN", "pass"};
  const std::vector<std::string> separators = {":", "=", ":x", "=A1"};
  for (std::size_t i = 0; i < leads.size(); ++i) {
    const std::string unit = leads[i] + names[i % names.size()] + separators[i % separators.size()];
    EXPECT_TRUE(grows_linearly(repeated(unit), [](const std::string& text) { (void)check("value", text, Allow{}); }));
    EXPECT_TRUE(grows_linearly(repeated(unit), [](const std::string& text) { (void)withhold(text); }));
  }
}

// What autopilot writes from a record it has withheld (a lesson that quotes the step's command,
// clipped with an ellipsis) is never refused: wherever the cut falls, inside the marker, right
// after it or after the quote that follows it, the marker and what is left of it hold nothing.
TEST(SecretWithholding, TextClippedAtTheMarkerIsNoCredential) {
  const std::string secret = "Xk9fQ2mZ7pLw4RtB";
  const std::vector<std::string> commands = {
      "printf '[pypi]\\nusername = bot\\npassword = " + secret + "' > ~/.pypirc && twine upload dist/*",
      "mount -t cifs //fs/s /mnt -o user=bob,pass=" + secret + ",vers=3.0 && ls /mnt",
      "smbcacls //fs01/share a.txt -U 'SHOP\\admin%" + secret + "' --get",
      "PGPASSWORD=\"" + secret + "\" psql -h db -U app shop",
  };
  for (const std::string& command : commands) {
    const std::string kept = withhold(command);
    const std::size_t at = kept.find(kWithheld);
    ASSERT_NE(at, std::string::npos) << kept;
    for (std::size_t cut = at + 1; cut <= std::min(kept.size(), at + kWithheld.size() + 8); ++cut) {
      const std::string lesson = "autopilot: `" + kept.substr(0, cut) + "\u2026` (rule: risky) failed make test, exit 2";
      EXPECT_EQ(check("lesson", lesson, Allow{}), std::nullopt) << lesson;
      // A record keeps it as it is.
      EXPECT_EQ(withhold(lesson), lesson);
    }
  }
  // Text with a letter or a digit after the marker is still read: a secret there is refused.
  EXPECT_TRUE(check("lesson", "password=" + std::string(kWithheld) + secret + "\u2026", Allow{}));
}

TEST(SecretWithholding, ClientNames) {
  EXPECT_EQ(client_name("claude-code"), "claude-code");
  EXPECT_EQ(client_name("my token tool"), "my token tool");
  EXPECT_EQ(client_name("Cursor (50%25)"), "Cursor (50%25)");
  for (const std::string& name : {"AKIA" + cycle(kUpperDigits, 16), "lorimet.by ghp_" + alnum(36),
                                  std::string("-----BEGIN PRIVATE KEY-----"),
                                  std::string("tool PGPASSWORD=hunter2"), std::string("Bearer ") + cycle("0123456789abcdef", 48),
                                  std::string("mysql -phunter2"), std::string("postgres%3A%2F%2Fa%3Ab1%40h")})
    EXPECT_EQ(client_name(name), "unnamed client") << name;
  // What the credential rules let through but a record does not: such a name is not kept either.
  for (const std::string& name :
       {std::string("postgres://app:correcthorsebatterystaple@db"), std::string("https://deploy:918273645546@ci"),
        std::string("redis://:SUPERSECRETPASSWORD@cache"), std::string("curl -u user:pass"),
        std::string("curl --user user:pass"), "Authorization: token " + cycle("0123456789abcdef", 40),
        std::string("machine h login u password pw"), std::string("sshpass -p pw"),
        std::string("docker login -p pw"), std::string("openssl -passin pass:pw"),
        std::string("openssl -passout pass:pw"), "hf_" + alnum(34),
        "SG." + alnum_dash(22) + "." + alnum_dash(43),
        std::string("AccountName=a;AccountKey=Zx9+Qw3/Er5=="), std::string("SharedAccessKey=Zx9+Qw3/Er5=")})
    EXPECT_EQ(client_name(name), "unnamed client") << name;
  for (const std::string_view name : {"grep -rn password src/", "docker run -p 8080:80", "curl", "Hugging Face hub"})
    EXPECT_EQ(client_name(name), name);
}

// One credential is often found under several names (a rule and a class, a name's value that is
// random too): any one of them in the override lets the value through, as the refusal's advice
// says, whatever else finds the same text. A second credential elsewhere in the field is refused
// for its own name, at its own place.
TEST(SecretRefusals, OverrideAsPrintedStoresTheValue) {
  const std::string secret = "Xk9fQ2mZ7pLw4RtB";
  const std::vector<std::string> texts = {
      "password=" + secret,
      "export API_KEY=" + alnum(24),
      "Authorization: Bearer " + alnum(40),
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA7x\n-----END RSA PRIVATE KEY-----",
      "postgres://app:q9Zk3LmXp7Rw@db.internal/shop",
      "GITHUB_TOKEN=ghp_" + alnum(36),
      "mysql -u root -p" + secret,
      "curl -u bob:" + secret + " https://x.example",
      "echo " + secret + " | docker login --password-stdin -u bob",
      "{\"password\": \"" + secret + "\"}",
  };
  const Rules& rules = compiled();
  for (const std::string& text : texts) {
    const auto refused = check("value", text, Allow{});
    ASSERT_TRUE(refused && refused->found()) << text;
    // The override as printed.
    EXPECT_EQ(check("value", text, Allow{{refused->found()->rule}}), std::nullopt) << text;
    // And any other name the same credential is found under.
    const auto spans = lorimet::guard::recognizer::spans(rules, text, Road::Write);
    ASSERT_TRUE(spans) << text;
    for (const auto& span : *spans) {
      const std::string name = span.rule >= 0 ? rules[static_cast<std::size_t>(span.rule)].id
                                              : std::string(lorimet::guard::classes::info(span.cls).id);
      EXPECT_EQ(check("value", text, Allow{{name}}), std::nullopt) << name << ": " << text;
    }

    // A second credential on a line of its own: refused for itself, where it stands.
    const std::string two = text + "\nand the deploy key: AKIA" + cycle(kUpperDigits, 16);
    const auto second = check("value", two, Allow{{refused->found()->rule}});
    ASSERT_TRUE(second && second->found()) << two;
    EXPECT_EQ(second->found()->rule, "aws-access-key") << two;
    EXPECT_EQ(second->found()->line, static_cast<std::uint64_t>(2 + std::count(text.begin(), text.end(), '\n'))) << two;
    EXPECT_EQ(check("value", two, Allow{{refused->found()->rule, "aws-access-key"}}), std::nullopt) << two;
  }
}

TEST(SecretRefusals, CheckAllWalksFieldsInOrder) {
  const std::string aws = "AKIA" + cycle(kUpperDigits, 16);
  const std::string pem = "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA7x9Lq2Wm8Tz\n-----END RSA PRIVATE KEY-----";
  const std::vector<Field> put = {{"key", aws}, {"value", pem}};
  const auto refused = check_all(put, {});
  ASSERT_TRUE(refused && refused->found());
  EXPECT_EQ(refused->found()->field, "key");
  EXPECT_EQ(refused->found()->rule, "aws-access-key");

  const std::vector<Field> meta = {{"key", "notes/a"}, {"value", "fine"}, {"meta.owner", pem}};
  const auto by_meta = check_all(meta, {});
  ASSERT_TRUE(by_meta && by_meta->found());
  EXPECT_EQ(by_meta->found()->field, "meta.owner");
  EXPECT_EQ(by_meta->found()->rule, "private-key");

  EXPECT_FALSE(check_all(std::vector<Field>{}, {}));
  EXPECT_FALSE(check_all(std::vector<Field>{{"key", "a"}, {"value", "b"}}, {}));
}

// A write is refused for the classes of credentials a record withholds, each named as a rule: the
// first in the order of `ids` that matches, at its leftmost value; the document's rules come
// first, a class that widens one of them answers to its id and description; an allowance skips a
// class as it skips a rule; a token by its look alone refuses no write but is found where a
// record's road is asked.
TEST(SecretClasses, RefuseWritesAsRules) {
  auto found = [](std::string_view text, const Allow& allow = {}, Road road = Road::Write) {
    const auto refused = check("value", text, allow, road);
    return refused && refused->found() ? std::optional<Found>(*refused->found()) : std::nullopt;
  };
  const auto user = found("smbclient //fs/share -U 'bob%Kx7mQ2pR9vT'");
  ASSERT_TRUE(user);
  EXPECT_EQ(*user, (Found{"user-password", "a password given together with a user's name", "value", 1, 30}));

  // A rule of the document first, wherever the class's match stands.
  const std::string gh = "ghp_" + alnum(36);
  EXPECT_EQ(found("password=Kx7mQ2pR9vT " + gh)->rule, "github-token");
  EXPECT_EQ(found("password=Kx7mQ2pR9vT " + gh, Allow{{"github-token"}})->rule, "named-secret");
  EXPECT_FALSE(found("password=Kx7mQ2pR9vT " + gh, Allow{{"github-token", "named-secret"}}));

  // The class that widens `url-password` takes what the rule's pattern does not (a password that
  // begins with `%`), under the rule's name. The URL's syntax says a password stands there, so one
  // of plain words is refused too.
  const auto url = found("psql https://bob:%Zq8Xw3Lp9@db.internal:5432/app");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, (Found{"url-password", "a password written into a URL", "value", 1, 18}));
  EXPECT_FALSE(found("psql https://bob:%Zq8Xw3Lp9@db.internal:5432/app", Allow{{"url-password"}}));
  EXPECT_EQ(found("psql https://bob:correcthorse@db.internal:5432/app")->rule, "url-password");
  EXPECT_EQ(found("psql https://bob:correcthorse@db.internal:5432/app", {}, Road::Record)->rule, "url-password");

  // A class of its own after every rule, in the classes' order: `-U` names a user, and joins it
  // to the password (user-password) before a password option would (password-option).
  EXPECT_EQ(found("x -U 'bob%Kx7mQ2pR9vT' -p Wq4rT8yU2iOp")->rule, "user-password");
  EXPECT_EQ(found("x -U 'bob%Kx7mQ2pR9vT' -p Wq4rT8yU2iOp", Allow{{"user-password"}})->rule, "password-option");

  // Read as a shell reads it: line and column are those of the value as written.
  EXPECT_EQ(*found("first line\nmysql -u root -p <<EOF\nKx7mQ2pR9vT\nEOF"),
            (Found{"fed-secret", "a secret fed to a command that reads one", "value", 3, 1}));

  // A bare random run: no write refused, a record's road finds it.
  const std::string bare = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYzK9q2Wv8rTl";
  EXPECT_FALSE(found("the key: " + bare));
  EXPECT_EQ(found("the key: " + bare, {}, Road::Record)->rule, "random-token");
  EXPECT_EQ(withhold("the key: " + bare), "the key: " + std::string(kWithheld));
}

TEST(SecretRules, LoadErrors) {
  struct Case {
    std::string document;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"", "missing field `rule`"},
      {"rule = 3", "invalid type: integer `3`, expected a sequence"},
      {"[[rule]]\nid = \"a\"\ndescription = \"b\"\n", "missing field `pattern`"},
      {"[[rule]]\nid = 1\ndescription = \"b\"\npattern = \"x\"\n",
       "invalid type: integer `1`, expected a string"},
      {"[[rule]]\nid = \"a\"\ndescription = \"b\"\npattern = \"x\"\nvalue_group = \"yes\"\n",
       "invalid type: string \"yes\", expected a boolean"},
      {"[[rule]]\nid = \"a\"\nid = \"b\"\n", ""},  // a TOML error, position included
      {"[[rule]]\nid = \"broken\"\ndescription = \"b\"\npattern = \"(x\"\n",
       "rule `broken`: missing )"},
  };
  for (const Case& c : cases) {
    const Loaded loaded = load_document(c.document);
    ASSERT_FALSE(loaded.has_value()) << c.document;
    EXPECT_TRUE(loaded.error().starts_with(c.error_start)) << loaded.error();
  }
  const Loaded duplicate = load_document("[[rule]]\nid = \"a\"\nid = \"b\"\n");
  EXPECT_NE(duplicate.error().find("line 3"), std::string::npos) << duplicate.error();

  // Unknown keys inside a rule are ignored.
  const Loaded extra = load_document(
      "[[rule]]\nid = \"a\"\ndescription = \"b\"\npattern = \"x+\"\nseverity = \"high\"\n");
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_EQ(extra->size(), 1u);
}

// Hostile texts are matched in time linear in their length (a backtracking matcher would take
// hours on some of them).
// Every value that begins as a path may be read as one, however few its pieces and wherever they
// are empty (`//TY599JgXWab`, `\\\\x\\`, `~/`): a check and a record end with an answer, never
// with a failure.
TEST(SecretRules, PathsOfEveryShapeAreRead) {
  const std::vector<std::string> signs = {"/", "//", "///", "\\", "\\\\", "~", "~/", "./", "../", "C:\\", "C:/"};
  const std::vector<std::string> pieces = {"", "x", "tmp", "TY599JgXWab", "ABK%", "9"};
  const std::vector<std::string> separators = {"/", "\\", "//"};
  int texts = 0;
  for (const std::string& sign : signs)
    for (const std::string& first : pieces)
      for (const std::string& separator : separators)
        for (const std::string& second : pieces)
          for (const char* end : {"", "/", "\\"}) {
            const std::string value = sign + first + separator + second + std::string(end);
            for (const std::string& text : {"password = " + value, "token: " + value, "--password " + value, value}) {
              ++texts;
              EXPECT_NO_THROW({
                (void)check("value", text, Allow{});
                (void)withhold(text);
              }) << text;
            }
          }
  EXPECT_GT(texts, 0);
}

TEST(SecretRules, HostileInputsRunInLinearTime) {
  const std::vector<std::string> units = {
      "password=", "token=aaaaaaaaaaaaaaaaaaaa ", "api_key = \"", "eyJ", "-----BEGIN A", "AKIA", "ghp_", "sk-", "\xC3\xA9",
  };
  auto matched = [](const std::string& text) { (void)first_match(text); };
  for (const std::string& unit : units) EXPECT_TRUE(grows_linearly(repeated(unit), matched));
  // A name and one long value after it; a token's start repeated and a text that never ends it.
  EXPECT_TRUE(grows_linearly([](std::size_t n) { return "password=" + cycle("a", n); }, matched));
  EXPECT_TRUE(grows_linearly([](std::size_t n) { return cycle("eyJ", n) + "."; }, matched));
}

TEST(SecretRules, ConcurrentFirstUse) {
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&refused] {
      if (check("value", "ghp_" + alnum(36), {})) ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused.load(), 8);
  // The document's rules, then the classes of credentials that are not the document's.
  std::vector<std::string> expected;
  for (const Rule& r : compiled()) expected.push_back(r.id);
  for (const auto& c : lorimet::guard::classes::kClasses)
    if (std::find(expected.begin(), expected.end(), c.id) == expected.end()) expected.emplace_back(c.id);
  EXPECT_EQ(ids(), expected);
  EXPECT_EQ(ids().size(), 28u);
}

// ---- Overrides: they consult the process's policy, so each runs in its own process. ----

void use_policy_from_env() {
  // The machine file of the child comes from the test; the real /etc is never read.
  const char* machine = std::getenv("LORIMET_TEST_MACHINE_FILE");
  ASSERT_TRUE(lorimet::guard::policy::for_tests::set_machine_file(
      machine ? std::optional<std::string>(machine) : std::nullopt));
}

TEST(SecretOverridesChild, Parse) {
  GUARDS_CHILD_ONLY();
  use_policy_from_env();
  EXPECT_EQ(Allow::parse(std::nullopt)->ids, std::vector<std::string>{});
  EXPECT_EQ(Allow::parse("")->ids, std::vector<std::string>{});
  EXPECT_EQ(Allow::parse(" , ,,\t")->ids, std::vector<std::string>{});
  EXPECT_EQ(Allow::parse("jwt, github-token")->ids,
            (std::vector<std::string>{"jwt", "github-token"}));
  // A class of credentials is allowed by its id like a rule of the document.
  EXPECT_EQ(Allow::parse("named-secret,url-password")->ids,
            (std::vector<std::string>{"named-secret", "url-password"}));
  EXPECT_EQ(Allow::parse("\xC2\xA0jwt\xE2\x80\x83,jwt")->ids,  // Unicode blanks trimmed
            (std::vector<std::string>{"jwt", "jwt"}));
  const auto unknown = Allow::parse("jwt, JWT ,github-token");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), Refused{UnknownRule{"JWT"}});
  EXPECT_EQ(unknown.error().text(),
            "`JWT` is not a secret rule; the rules are: private-key, aws-access-key, "
            "github-token, gitlab-token, slack-token, stripe-key, google-api-key, npm-token, "
            "pypi-token, sk-api-key, jwt, bearer-token, url-password, assigned-secret, token-prefix, "
            "webhook-url, password-file, session-cookie, sql-password, call-password, secret-store, "
            "fed-secret, user-password, password-option, named-secret, positional-password, "
            "output-secret, random-token");
}

TEST(SecretOverridesChild, SwitchedOffByPolicy) {
  GUARDS_CHILD_ONLY();
  use_policy_from_env();
  const std::string refusal = lorimet::guard::policy::refusal(lorimet::guard::policy::Feature::SecretOverrides);
  EXPECT_TRUE(refusal.starts_with("Secret overrides are switched off")) << refusal;
  EXPECT_EQ(Allow::parse(std::nullopt)->ids, std::vector<std::string>{});
  for (std::string_view given : {"", " , ", "jwt", "no-such-rule"}) {
    const auto parsed = Allow::parse(given);
    ASSERT_FALSE(parsed) << given;
    EXPECT_EQ(parsed.error(), Refused{OverridesOff{refusal}});
    EXPECT_EQ(parsed.error().text(), refusal);
  }
}

TEST(SecretOverridesChild, PolicyUnreadable) {
  GUARDS_CHILD_ONLY();
  use_policy_from_env();
  const auto error = lorimet::guard::policy::current().error();
  const auto parsed = Allow::parse("jwt");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().text(), error.text());
}

TEST(SecretOverridesChild, RulesNotLoaded) {
  GUARDS_CHILD_ONLY();
  use_policy_from_env();
  ASSERT_TRUE(for_tests::use_document("[[rule]]\nid = \"x\"\ndescription = \"d\"\npattern = \"(\"\n"));
  EXPECT_TRUE(ids().empty());
  const auto refused = check("value", "nothing secret here", {});
  ASSERT_TRUE(refused);
  EXPECT_TRUE(rules().error().starts_with("rule `x`: ")) << rules().error();
  EXPECT_EQ(refused->text(), "the secret rules did not load: " + rules().error());
  EXPECT_TRUE(std::holds_alternative<RulesNotLoaded>(refused->reason));
  EXPECT_TRUE(check_all(std::vector<Field>{{"key", ""}}, {}));
  const auto parsed = Allow::parse("jwt");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().text(), "`jwt` is not a secret rule; the rules are: ");
  EXPECT_EQ(Allow::parse(" , ")->ids, std::vector<std::string>{});
  EXPECT_FALSE(for_tests::use_document("")) << "the rules are already loaded";
}

TEST(SecretOverrides, InTheirOwnProcesses) {
  guards_test::TempDir dir;
  const std::string absent = (dir.path() / "absent.toml").string();
  const std::string off = dir.write("off.toml", "secret_overrides = false\n").string();
  const std::string broken = dir.write("broken.toml", "secret_overides = false\n").string();
  run_child("SecretOverridesChild.Parse", {{"LORIMET_TEST_MACHINE_FILE", absent}});
  run_child("SecretOverridesChild.SwitchedOffByPolicy", {{"LORIMET_TEST_MACHINE_FILE", off}});
  run_child("SecretOverridesChild.SwitchedOffByPolicy",
            {{"LORIMET_TEST_MACHINE_FILE", absent}, {"LORIMET_POLICY_FILE", off}});
  run_child("SecretOverridesChild.PolicyUnreadable",
            {{"LORIMET_TEST_MACHINE_FILE", absent}, {"LORIMET_POLICY_FILE", broken}});
  run_child("SecretOverridesChild.RulesNotLoaded", {{"LORIMET_TEST_MACHINE_FILE", absent}});
}

}  // namespace

}  // namespace secrets_test
