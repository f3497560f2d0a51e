// Credentials that their context or their own form marks, each taken as a class: a .pgpass line
// alone, a JDBC user and password, a generated value under a secret's name or a key's header, an
// abbreviated credential's name, a configuration's directive, a typed declaration, a token after
// login, PowerShell's environment drive, a name in colour codes, a signed URL's signature, a bot's
// token in a URL, and tokens and keys by their own form. Each shape is crossed with made-up names,
// tools and secrets of every kind (seeded): a put is refused naming the class, a record keeps none
// of the secret. The same shapes with a placeholder, a reference or plain words, and text near
// them (a digest under a name that is no secret's, a public key, `sig=` in prose), are stored
// and kept word for word.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/guard/secrets.hpp"
#include "tests/guard/draw.hpp"

namespace marked_credentials_test {
namespace {

using lorimet::guard::secrets::Allow;
using lorimet::guard::secrets::check_all;
using lorimet::guard::secrets::Field;
using lorimet::guard::secrets::kWithheld;
using lorimet::guard::secrets::withhold;

class Gen : public guard_test::Draw {
 public:
  using Draw::Draw;

  // A made-up word that holds none of the words the classes read.
  std::string word() {
    constexpr std::string_view consonants = "bdfgkmnrtvz", vowels = "aeiou";
    while (true) {
      std::string out;
      for (std::size_t i = 0, n = 2 + below(2); i < n; ++i) {
        out += consonants[below(consonants.size())];
        out += vowels[below(vowels.size())];
      }
      if (out.find("tok") == std::string::npos) return out;
    }
  }
  std::string upper(std::string w) {
    for (char& c : w) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return w;
  }
  std::string capitalised(std::string w) {
    w[0] = static_cast<char>(w[0] - 'a' + 'A');
    return w;
  }
  std::string from(std::string_view alphabet, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += alphabet[below(alphabet.size())];
    return out;
  }
  std::string hex(std::size_t n) { return from("0123456789abcdef", n); }
  std::string base64url(std::size_t n) {
    return from("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", n);
  }
  // Random text as a generator makes it: a capital, a digit and a small letter first.
  std::string random_secret() {
    return from("ABCDEFGHJKLMNPQRSTUVWXYZ", 1) + from("23456789", 1) + from("abcdefghijkmnopqrstuvwxyz", 1) +
           from("ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789", 13 + below(12));
  }
  // A password as people make one (`Harbor2025!`, `B@seball77`).
  std::string people_password() {
    std::string out = capitalised(pick({"summer", "harbor", "dragon", "falcon", "winter", "shadow", "sunshine"}));
    if (coin()) std::replace(out.begin(), out.end(), 'a', '@');
    return out + std::to_string(1990 + below(36)) + std::string(1, "!#*@"[below(4)]);
  }
  std::string secret() { return below(3) == 0 ? people_password() : random_secret(); }
  std::string host() { return word() + "." + word() + ".internal"; }
  std::string base64(const std::string& bytes) {
    constexpr std::string_view table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
      const std::size_t left = bytes.size() - i;
      std::uint32_t n = static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i])) << 16;
      if (left > 1) n |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i + 1])) << 8;
      if (left > 2) n |= static_cast<std::uint8_t>(bytes[i + 2]);
      out += table[(n >> 18) & 63];
      out += table[(n >> 12) & 63];
      out += left > 1 ? table[(n >> 6) & 63] : '=';
      out += left > 2 ? table[n & 63] : '=';
    }
    return out;
  }
  std::string random_bytes(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(below(256));
    return out;
  }

};

// One built case: the text, and the secret it holds (none for a harmless one).
struct Built {
  std::string text, secret;
};
using Make = std::function<Built(Gen&)>;
struct Shape {
  std::string name;
  // The class a put is refused for; or a rule or class that reads the same text otherwise and
  // comes first (`PASSWORD=V` is the rule assigned-secret's where V reads as random).
  std::vector<std::string> rules;
  Make make;
};

// A key's DER bytes: a sequence of two-byte length and what a private key begins with.
std::string der(Gen& g, std::string_view head) {
  const std::size_t body = 600 + g.below(600);
  std::string out = "\x30\x82";
  out += static_cast<char>(body >> 8);
  out += static_cast<char>(body & 0xFF);
  out += head;
  return out + g.random_bytes(body);
}

std::vector<Shape> credential_shapes() {
  return {
      {".pgpass line", {"password-file"},
       [](Gen& g) {
         // (A password may hold a colon: the line's last field runs to its end. Every other one
         // here does, from the secret's own length: no draw is added.)
         std::string s = g.secret();
         if (s.size() % 2 == 0) s.insert(s.size() / 2, 1, ':');
         const std::string host = g.pick({g.host(), "localhost", "10.0." + std::to_string(g.below(255)) + ".7", "*"});
         return Built{host + ":" + g.pick({"5432", "6432", "*"}) + ":" + g.word() + ":" + g.word() + ":" + s, s};
       }},
      {"JDBC user/password@host", {"user-password"},
       [](Gen& g) {
         const std::string s = g.secret();
         const std::string at = g.coin() ? g.host() + ":1521:" + g.upper(g.word()) : "//" + g.host() + ":1521/" + g.word();
         return Built{g.pick({"url = \"", "spring.datasource.url=", ""}) + "jdbc:oracle:" + g.pick({"thin", "oci"}) + ":" +
                          g.word() + "/" + s + "@" + at,
                      s};
       }},
      {"hex under a secret's name", {"named-secret"},
       [](Gen& g) {
         const std::string s = g.hex(g.coin() ? 32 + g.below(9) : 64 + g.below(65));
         const std::string name = g.pick({g.word() + "_secret_" + g.word(), "secret_key_base", g.word() + "Secret" + g.capitalised(g.word()),
                                          g.upper(g.word()) + "_TOKEN_" + g.upper(g.word())});
         return Built{g.pick({"", "  ", "- "}) + name + ": " + s, s};
       }},
      {"a key's header", {"named-secret"},
       [](Gen& g) {
         const std::string s = g.coin() ? g.hex(40 + g.below(25)) : g.random_secret();
         const std::string name = g.coin() ? g.upper(g.word()) + "-" + g.upper(g.word()) + "-KEY"
                                           : "x-" + g.word() + "-key";
         return Built{g.pick({"curl -H '", "", "  "}) + name + ": " + s + g.pick({"'", "", ""}), s};
       }},
      {"abbreviated names", {"named-secret"},
       [](Gen& g) {
         const std::string s = g.secret();
         const std::string name = g.pick({"ldap_default_authtok", g.word() + "_authtok", "psk", "wpa_psk", g.upper(g.word()) + "_PSK",
                                          g.word() + "_passcode", g.word() + "Passcode"});
         return Built{name + g.pick({" = ", "=", ": "}) + g.pick({"\"" + s + "\"", s}), s};
       }},
      {"a directive that names a password", {"named-secret"},
       [](Gen& g) {
         const std::string s = g.secret();
         return Built{g.pick({"", "  ", g.word() + "-cli CONFIG SET ", "x config set "}) + g.pick({"require", "root", "bind", "admin", g.word()}) +
                          g.pick({"pass", "pw"}) + " " + s,
                      s};
       }},
      {"typed declarations", {"named-secret"},
       [](Gen& g) {
         const std::string s = g.secret();
         const std::string name = g.pick({g.upper(g.word()) + "_KEY", g.upper(g.word()) + "_TOKEN", g.word() + "Password",
                                          g.word() + "ApiKey", g.upper(g.word()) + "_SECRET"});
         const std::string type = g.pick({"string", "String", "str", "&str", "string | undefined", "Final[str]"});
         return Built{g.pick({"export const ", "const ", "val ", "let ", "private readonly "}) + name + ": " + type + " = \"" + s + "\";", s};
       }},
      {"a token given to login", {"positional-password", "named-secret"},
       [](Gen& g) {
         const std::string s = g.random_secret() + g.random_secret();
         return Built{g.pick({"vault login ", "bao login ", "vault login -no-print ", g.word() + " login ", g.word() + " auth login "}) + s, s};
       }},
      {"PowerShell's environment drive", {"named-secret", "secret-store", "assigned-secret"},
       [](Gen& g) {
         const std::string s = g.secret();
         const std::string name = g.pick({"SECRET", g.upper(g.word()) + "_TOKEN", g.upper(g.word()) + "_PASSWORD", "ApiKey"});
         const std::string quote = g.coin() ? "'" : "";
         return Built{g.pick({"New-Item Env:\\", "New-Item -Path Env:\\", "Set-Item Env:\\", "New-Item Env:"}) + name +
                          g.pick({" -Value ", " "}) + quote + s + quote,
                      s};
       }},
      {"a name in colour codes", {"named-secret", "assigned-secret"},
       [](Gen& g) {
         const std::string s = g.random_secret();
         const std::string on = g.pick({"\x1b[1m", "\\e[1m", "\\033[32m", "\x1b[1;33m"});
         const std::string off = g.pick({"\x1b[0m", "\\e[0m", "\\033[0m"});
         const std::string name = g.upper(g.word()) + g.pick({"_TOKEN", "_PASSWORD", "_SECRET"});
         return Built{"printf '" + on + name + off + "=" + s + "'", s};
       }},
      {"a signed URL's signature", {"named-secret"},
       [](Gen& g) {
         const std::string s = g.coin() ? g.base64url(43) + "%3D" : g.hex(64);
         return Built{"https://" + g.host() + "/" + g.word() + ".tar?" + g.pick({"sv=2022-11-02&se=2026-01-01&sp=r&sig=",
                                                                             "X-Amz-Expires=300&X-Amz-Signature=",
                                                                             "Expires=1767225600&Signature="}) +
                          s,
                      s};
       }},
      {"a bot's token in a URL's path", {"token-prefix"},
       [](Gen& g) {
         const std::string s = "AA" + g.base64url(33);
         return Built{"https://api." + g.word() + ".org/bot" + std::to_string(100000000 + g.below(900000000)) + ":" + s + "/" +
                          g.pick({"getMe", "sendMessage", "getUpdates"}),
                      s};
       }},
      {"tokens by their own form", {"token-prefix"},
       [](Gen& g) {
         std::string s;
         switch (g.below(3)) {
           case 0:
             s = "1//0" + g.base64url(40 + g.below(60));
             break;
           case 1:
             s = g.base64(std::to_string(100000000000000000ULL + g.below(900000000000000000ULL))).substr(0, 24) + "." + g.base64url(6) +
                 "." + g.base64url(27 + g.below(12));
             break;
           default:
             s = g.hex(32) + "-us" + std::to_string(1 + g.below(21));
             break;
         }
         return Built{g.pick({"", "refresh: ", "the bot runs with "}) + s, s};
       }},
      {"a JWT whose header names its algorithm", {"jwt"},
       [](Gen& g) {
         const std::string header =
             g.pick({"{\"alg\":\"HS256\",\"typ\":\"JWT\"}", "{\"typ\":\"JWT\",\"alg\":\"RS256\"}", "{\"kid\":\"" + g.word() + "\",\"alg\":\"ES256\"}"});
         std::string h = g.base64(header);
         h.erase(h.find_last_not_of('=') + 1);
         std::replace(h.begin(), h.end(), '+', '-');
         std::replace(h.begin(), h.end(), '/', '_');
         const std::string s = h + "." + g.base64url(20 + g.below(40)) + "." + g.base64url(43);
         return Built{g.pick({"", "token: ", "curl -b session="}) + s, s};
       }},
      {"a private key's base64 or DER form", {"private-key"},
       [](Gen& g) {
         std::string s;
         switch (g.below(3)) {
           case 0: {
             const std::string label = g.pick({"", "RSA ", "EC ", "OPENSSH ", "ENCRYPTED "});
             s = g.base64("-----BEGIN " + label + "PRIVATE KEY-----\n" + g.base64(g.random_bytes(300)) + "\n-----END " + label +
                          "PRIVATE KEY-----\n");
             break;
           }
           case 1:
             s = g.base64(der(g, std::string("\x02\x01\x00\x30\x0d\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01\x05\x00\x04\x82", 20)));
             break;
           default:
             s = g.base64(der(g, std::string("\x02\x01\x00\x02\x82\x01\x01\x00", 8)));
             break;
         }
         return Built{g.pick({"    client-key-data: ", "  tls.key: ", ""}) + s, s};
       }},
  };
}

// Near each shape, what holds no credential: placeholders, references, plain words, digests
// under names that are no secret's, public keys, prose.
std::vector<Make> harmless_shapes() {
  return {
      [](Gen& g) { return Built{g.word() + ":" + std::to_string(1000 + g.below(9000)) + ":" + g.word() + ":" + g.word() + ":" + g.word(), ""}; },
      [](Gen& g) { return Built{g.host() + ":5432:" + g.word() + ":" + g.word() + ":" + g.pick({"*", "$PGPASSWORD", "<password>", "changeme"}), ""}; },
      [](Gen& g) { return Built{"jdbc:oracle:thin:@//" + g.host() + ":1521/" + g.word(), ""}; },
      [](Gen& g) { return Built{"jdbc:oracle:thin:" + g.word() + "/${DB_PASSWORD}@" + g.host() + ":1521:" + g.upper(g.word()), ""}; },
      [](Gen& g) {
        return Built{g.pick({"commit", "sha256", "checksum", "token_sha256", "cache-key", "etag", "digest", "auth_commit", "build_id"}) + ": " +
                         g.hex(g.coin() ? 40 : 64),
                     ""};
      },
      [](Gen& g) { return Built{"secret_key_base: <%= ENV[\"SECRET_KEY_BASE\"] %>", ""}; },
      [](Gen& g) { return Built{g.upper(g.word()) + "-API-KEY: " + g.pick({"$DD_API_KEY", "<your-key>", "${{ secrets.KEY }}"}), ""}; },
      [](Gen& g) { return Built{g.pick({"psk=\"<your-psk>\"", "ldap_default_authtok = $LDAP_PW", "wpa_psk=${PSK}"}), ""}; },
      [](Gen& g) {
        return Built{g.pick({"lowpass 3000", "highpass 80", "requirepass foobared", "# requirepass <password>", "bypass " + g.word(),
                             "redis-cli CONFIG SET requirepass \"$REDIS_PASSWORD\""}),
                     ""};
      },
      [](Gen& g) {
        return Built{"export const " + g.upper(g.word()) + "_KEY: string = \"" + g.pick({"user-profile", "createdAt", g.word() + "-" + g.word()}) + "\";", ""};
      },
      [](Gen& g) { return Built{"const apiToken: string = process.env.API_TOKEN ?? \"\";", ""}; },
      [](Gen& g) { return Built{"export const TOKEN_TTL: number = " + std::to_string(60 + g.below(3600)) + ";", ""}; },
      [](Gen& g) { return Built{g.pick({"vault login -method=userpass username=" + g.word(), "docker login " + g.host(), "vault login -method=github",
                                         "az login --tenant " + g.hex(8) + "-" + g.hex(4) + "-" + g.hex(4) + "-" + g.hex(4) + "-" + g.hex(12)}),
                               ""}; },
      [](Gen& g) { return Built{"New-Item Env:\\" + g.upper(g.word()) + "_TOKEN -Value $" + g.word(), ""}; },
      [](Gen& g) { return Built{"printf '\\e[1m" + g.upper(g.word()) + "_PORT\\e[0m=" + std::to_string(1024 + g.below(60000)) + "'", ""}; },
      [](Gen& g) { return Built{g.pick({"the sig= parameter signs the URL", "https://" + g.host() + "/x?sig=<signature>", "a URL's sig=abc expires"}), ""}; },
      [](Gen& g) { return Built{g.pick({"https://api.telegram.org/bot<token>/getMe", "https://api.telegram.org/bot123456:YOUR_TOKEN/getMe",
                                         "https://t.me/" + g.word() + "_bot"}),
                               ""}; },
      [](Gen& g) {
        // A public key and a certificate, in DER and as a PEM block encoded again.
        std::string spki = std::string("\x30\x82\x01\x22\x30\x0d\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01\x05\x00\x03\x82\x01\x0f\x00", 24) +
                           g.random_bytes(270);
        return Built{g.coin() ? "pub: " + g.base64(spki)
                              : "    client-certificate-data: " + g.base64("-----BEGIN CERTIFICATE-----\n" + g.base64(g.random_bytes(300)) + "\n"),
                     ""};
      },
  };
}

constexpr std::uint64_t kSeed = 20261215;
constexpr int kRounds = 60;

std::optional<std::string> put_refused_for(const std::string& text) {
  const Field fields[] = {{"key", "proj:note:1"}, {"value", text}};
  const auto refused = check_all(fields, Allow{});
  if (!refused) return std::nullopt;
  return refused->found() ? refused->found()->rule : refused->text();
}

TEST(MarkedCredentials, RefusedOnWritesAndWithheldInRecords) {
  Gen g(kSeed);
  int cases = 0, failures = 0;
  for (int round = 0; round < kRounds; ++round)
    for (const Shape& shape : credential_shapes()) {
      const Built b = shape.make(g);
      ++cases;
      const std::optional<std::string> rule = put_refused_for(b.text);
      const std::string kept = withhold(b.text);
      const bool leaked = kept.find(b.secret.substr(0, std::min<std::size_t>(b.secret.size(), 12))) != std::string::npos ||
                          kept.find(b.secret.substr(b.secret.size() - std::min<std::size_t>(b.secret.size(), 12))) != std::string::npos;
      const bool named = rule && std::find(shape.rules.begin(), shape.rules.end(), *rule) != shape.rules.end();
      if ((!named || leaked) && ++failures <= 20)
        ADD_FAILURE() << "round " << round << ", " << shape.name << ": a put " << (rule ? "is refused for " + *rule : "stores it")
                      << " (expected " << shape.rules.front() << ")" << (leaked ? "; the record keeps the secret" : "") << "\n  text:   " << b.text
                      << "\n  record: " << kept;
    }
  EXPECT_EQ(failures, 0) << "of " << cases;
}

TEST(MarkedCredentials, NearMissesAreStoredAndKeptWordForWord) {
  Gen g(kSeed + 1);
  int cases = 0, failures = 0;
  for (int round = 0; round < kRounds; ++round)
    for (const Make& make : harmless_shapes()) {
      const Built b = make(g);
      ++cases;
      const std::optional<std::string> rule = put_refused_for(b.text);
      // A public key's or a certificate's base64 reads as random text to a record: only a write
      // is asked to store it.
      const bool keyish = b.text.starts_with("pub: ") || b.text.find("certificate-data") != std::string::npos;
      const std::string kept = withhold(b.text);
      if ((rule || (!keyish && kept != b.text)) && ++failures <= 20)
        ADD_FAILURE() << "round " << round << (rule ? ": a put is refused for " + *rule : ": the record changes it") << "\n  text:   " << b.text
                      << "\n  record: " << kept;
    }
  EXPECT_EQ(failures, 0) << "of " << cases;
}

// A password people make, where only the context says it is one: a record withholds it too.
TEST(MarkedCredentials, PeoplePasswordsInContextAreWithheld) {
  Gen g(kSeed + 2);
  for (int round = 0; round < 40; ++round) {
    const std::string p = g.people_password();
    for (const std::string& text : {"requirepass " + p, "export const " + g.upper(g.word()) + "_KEY: string = \"" + p + "\";",
                                    "rootpw " + p, g.host() + ":5432:" + g.word() + ":" + g.word() + ":" + p})
      EXPECT_EQ(withhold(text).find(p), std::string::npos) << text;
  }
  EXPECT_EQ(withhold("requirepass Harbor2025!"), "requirepass " + std::string(kWithheld));
}

}  // namespace
}  // namespace marked_credentials_test
