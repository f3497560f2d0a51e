// Kinds of text the guard once judged wrongly, each as a family: texts made from the kind with
// fresh names, numbers and secrets (seeded), each set in the places notes and code put such a
// text (alone, in a sentence, in code marks, a JSON member, YAML, XML, a comment or a string of
// several languages' code, a log line, a handoff's note). Harmless kinds (names, expressions and
// types in code, settings, placeholders and references, sentences and labels, a key block's first
// line alone, shift operators, grammars) are stored on every write road. Credentials in the forms
// configurations, markup and notes give them are refused on every write road, and a record keeps
// none of the secret, as a failing step's last line or a JSON log line either. A credential after
// a JSON member is refused as it is alone, whatever reading finds it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "app/guard/secrets.hpp"
#include "tests/guard/draw.hpp"

namespace judged_kinds_test {
namespace {

using lorimet::guard::secrets::Allow;
using lorimet::guard::secrets::check_all;
using lorimet::guard::secrets::Field;
using lorimet::guard::secrets::kWithheld;
using lorimet::guard::secrets::withhold;

class Gen : public guard_test::Draw {
 public:
  using Draw::Draw;

  // A made-up word of two or three syllables that holds no word the guard reads.
  std::string word() {
    constexpr std::string_view consonants = "bdfglmnrtvz", vowels = "aeiou";
    static const std::vector<std::string_view> banned = {"pas", "tok", "sec", "ke", "au", "pw", "lo", "cr", "id", "sig"};
    for (;;) {
      std::string out;
      for (std::size_t i = 0, n = 2 + below(2); i < n; ++i) {
        out += consonants[below(consonants.size())];
        out += vowels[below(vowels.size())];
      }
      if (std::none_of(banned.begin(), banned.end(), [&](std::string_view b) { return out.find(b) != std::string::npos; }))
        return out;
    }
  }
  std::string type() {
    std::string w = word();
    w[0] = static_cast<char>(w[0] - 'a' + 'A');
    return w;
  }
  std::string upper() {
    std::string w = word();
    for (char& c : w) c = static_cast<char>(c - 'a' + 'A');
    return w;
  }
  std::string host() { return word() + "." + word() + ".example"; }
  std::string number(std::size_t least, std::size_t most) { return std::to_string(least + below(most - least + 1)); }
  // A word that names a credential, in one of code's spellings.
  std::string credential() { return pick({"password", "token", "secret", "passwd", "api_key", "apiKey", "credentials", "auth"}); }

  // A secret as a generator makes one: letters and digits, with symbols from `symbols` among them
  // (one at least where any are given).
  std::string random_secret(std::string_view symbols, std::size_t least = 12) {
    constexpr std::string_view letters = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz", digits = "23456789";
    std::string out;
    out += letters[below(24)];
    out += digits[below(digits.size())];
    out += letters[24 + below(24)];
    // (No symbol twice in a row: `...` and `***` are what an example writes for a secret left out.)
    for (std::size_t i = 3, n = least + below(8); i < n; ++i)
      out += !symbols.empty() && below(5) == 0 && ascii_alnum(out.back()) ? symbols[below(symbols.size())]
             : coin()                                                     ? letters[below(letters.size())]
                                                                          : digits[below(digits.size())];
    if (!symbols.empty()) out.insert(3 + below(out.size() - 3), 1, symbols[below(symbols.size())]);
    return out;
  }
  static bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

  // A password as people make one: a word and a number with a symbol (`Harbor2025!`, `47*prairie`).
  std::string people_password() {
    const std::string w = pick({"Harbor", "falcon", "Meadow", "prairie", "Juniper", "cobalt", "Saffron", "lantern"});
    const std::string n = number(10, 2029), s = pick({"!", "*", "#", "@", "&", "."});
    switch (below(3)) {
      case 0:
        return w + n + s;
      case 1:
        return n + s + w;
      default:
        return w + s + n;
    }
  }
  // Any secret, symbols drawn from `symbols` where it is random.
  std::string secret(std::string_view symbols = "!#%+=^~@*.&()[]{}<>") {
    return below(3) == 0 ? people_password() : random_secret(symbols);
  }

};

// ---- Where a text stands. ----

std::string escaped_json(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out;
}

std::string indented(const std::string& text, const std::string& by) {
  std::string out = by;
  for (const char c : text) {
    out += c;
    if (c == '\n') out += by;
  }
  return out;
}

using Place = std::function<std::string(const std::string&, Gen&)>;

// The places a note or a file puts a text: alone, in a sentence, in code marks, a JSON member,
// YAML, XML, a comment or a string in code, a log line, a handoff's note.
const std::vector<std::pair<std::string, Place>>& places() {
  static const std::vector<std::pair<std::string, Place>> all = {
      {"alone", [](const std::string& t, Gen&) { return t; }},
      {"a sentence", [](const std::string& t, Gen& g) { return "In " + g.word() + ".go we found " + t + " on line " + g.number(2, 900) + "."; }},
      {"code marks", [](const std::string& t, Gen& g) { return "The " + g.word() + " module has `" + t + "` in it."; }},
      {"a JSON member", [](const std::string& t, Gen& g) { return "{\"" + g.word() + "\": \"" + escaped_json(t) + "\", \"kind\": \"fact\"}"; }},
      {"YAML", [](const std::string& t, Gen& g) { return g.word() + ":\n  note: |\n" + indented(t, "    ") + "\n  seen: " + g.number(1, 9); }},
      {"XML", [](const std::string& t, Gen& g) { return "<" + g.word() + ">\n  " + t + "\n</" + g.word() + ">"; }},
      {"a Go comment", [](const std::string& t, Gen& g) { return "func " + g.word() + "() {\n\t// " + t + "\n}"; }},
      {"a Python comment", [](const std::string& t, Gen& g) { return "def " + g.word() + "():\n    # " + t + "\n    return None"; }},
      {"a Rust doc comment", [](const std::string& t, Gen&) { return "/// " + t + "\npub fn check() {}"; }},
      {"a log line", [](const std::string& t, Gen& g) { return "2026-03-0" + g.number(1, 9) + "T10:00:00Z INFO " + g.word() + ": " + t; }},
      {"a handoff's note", [](const std::string& t, Gen&) { return "Next: see whether " + t + " still holds after the upgrade."; }},
  };
  return all;
}

// ---- The roads. ----

// The rule a write of `text` is refused for on each road (a put's value, a metadata value, a
// handoff's summary and an item of its next steps, a put whose value is JSON holding the text),
// or nothing where every road stores it.
std::optional<std::string> refused_on_a_road(const std::string& text, std::string* road = nullptr) {
  const std::string json = "{\"note\": \"" + escaped_json(text) + "\"}";
  const std::vector<std::pair<std::string, std::vector<Field>>> roads = {
      {"put", {{"key", "proj:note:1"}, {"value", text}}},
      {"metadata", {{"key", "proj:note:1"}, {"value", "seen"}, {"meta.why", text}}},
      {"handoff summary", {{"summary", text}}},
      {"handoff next", {{"summary", "wrapped up"}, {"next[0]", text}}},
      {"put of JSON", {{"key", "proj:note:1"}, {"value", json}}},
  };
  for (const auto& [name, fields] : roads)
    if (const auto refused = check_all(fields, Allow{})) {
      if (road != nullptr) *road = name;
      return refused->found() ? refused->found()->rule : refused->text();
    }
  return std::nullopt;
}

// Every road refuses `text`: the roads that store it.
std::vector<std::string> roads_storing(const std::string& text) {
  const std::string json = "{\"note\": \"" + escaped_json(text) + "\"}";
  std::vector<std::string> out;
  const std::vector<std::pair<std::string, std::vector<Field>>> roads = {
      {"put", {{"value", text}}},
      {"handoff summary", {{"summary", text}}},
      {"handoff next", {{"next[0]", text}}},
      {"put of JSON", {{"value", json}}},
  };
  for (const auto& [name, fields] : roads)
    if (!check_all(fields, Allow{})) out.push_back(name);
  return out;
}

// The records of a step a text stands in: the text, a failing step's last line, a JSON log line.
std::vector<std::pair<std::string, std::string>> records(const std::string& text, Gen& g) {
  return {{"the text", text},
          {"a last line", g.pick({"error: ", "FAILED: ", "fatal: ", "Error: ", "E   "}) + text},
          {"a JSON log line", "{\"ts\": \"2026-03-02T10:00:00Z\", \"level\": \"error\", \"msg\": \"" + escaped_json(text) + "\"}"}};
}

// ---- The kinds. ----

using Kind = std::function<std::string(Gen&)>;

// Harmless kinds: what code, configurations and notes say of credentials without holding one.
std::vector<std::pair<std::string, Kind>> harmless_kinds() {
  return {
      // Names, expressions, types and constants in code.
      {"a comparison of dereferenced members", [](Gen& g) { return "*prev" + g.type() + "Token == *p.next" + g.type() + "Token"; }},
      {"a generic call", [](Gen& g) { return g.pick({"token", "secret", "auth"}) + "_data = decode::<" + g.type() + ">("; }},
      {"a field of an optional type", [](Gen& g) { return g.credential() + ": Option<" + g.type() + "Credentials>,"; }},
      {"a call that decodes a column",
       [](Gen& g) { const std::string c = g.pick({"password", "token", "secret"}); return c + " = base64.b64decode(row['" + c + "'])"; }},
      {"a constant in hex", [](Gen& g) { return "TLS_PSK_WITH_" + g.upper() + "_SHA => 0x00" + g.number(10, 99) + ","; }},
      {"an exported number", [](Gen& g) { return "module.exports." + g.type() + "SecretOk = " + g.number(1000, 999999) + ";"; }},
      {"a private member", [](Gen& g) { return g.type() + "Params.forGrantType('password', this.#" + g.word() + ".options,"; }},
      {"a generic type", [](Gen& g) { return g.type() + "AuthRuntimeConfig = Partial<{"; }},
      {"a tuple from a call", [](Gen& g) { return "user, pw = self." + g.word() + ".find_user_password(realm, host)"; }},
      // Settings.
      {"an endpoint", [](Gen& g) { return g.pick({"token", "auth", "secret"}) + ": \"https://api." + g.host() + "/oauth2/token\","; }},
      {"a pagination field", [](Gen& g) { return "\"output_token\": \"" + g.type() + "PageMarker\","; }},
      {"a dependency's version",
       [](Gen& g) {
         return "\"" + g.pick({"jsonwebtoken", "passport-" + g.word(), "secret-" + g.word(), g.word() + "-auth"}) + "\": \"^" +
                g.number(0, 20) + "." + g.number(0, 20) + "." + g.number(0, 9) + "\",";
       }},
      {"a query's start", [](Gen& g) { return g.pick({"password", "token", "secret"}) + "_query = SELECT"; }},
      {"a path", [](Gen& g) { return "secrets." + g.word() + "Key=" + g.pick({"/dev/stdin", "/etc/" + g.word() + "/" + g.word() + ".pem"}); }},
      {"a setting's word",
       [](Gen& g) { return "#jdk.http.ntlm.transparentAuth=" + g.pick({"allHosts", "disabled", "trustedHosts"}); }},
      {"a chart's secret named in a sentence",
       [](Gen& g) { return "set `postgresql.auth.existingSecret=" + g.word() + "-" + g.word() + "` and restart"; }},
      // Placeholders and references.
      {"a placeholder in words", [](Gen& g) { return g.word() + "ConsumerSecret = '" + g.pick({"your secret", "your-secret-here", "changeme"}) + "';"; }},
      {"a template's fields", [](Gen& g) { return "otpauth://totp/" + g.type() + ":{email}?secret=..."; }},
      {"a webhook's masked path", [](Gen&) { return std::string("https://hooks.slack.com/services/T000/B000/XXXX"); }},
      {"a psql variable", [](Gen& g) { return "CREATE USER " + g.word() + " WITH PASSWORD :'" + g.word() + "';"; }},
      {"a URL's masked password",
       [](Gen& g) {
         return "https://" + g.word() + ":" +
                g.pick({"****", "********" + g.number(1000, 9999), "*redacted*", "{password}", "[PASSWORD]",
                        "{quote(cfg." + g.word() + "_password.get_secret_value())}", "{" + g.word() + ".token}"}) +
                "@" + g.host() + "/" + g.word();
       }},
      {"a credential's setting in code marks",
       [](Gen& g) {
         return g.pick({"Set the token `" + g.upper() + "_TTL` to " + g.number(60, 3600) + ".", "The password `min_length` is " + g.number(8, 16) + ".",
                        "Use the secret `" + g.word() + "-" + g.word() + "` from the vault."});
       }},
      {"a collection of credentials' settings",
       [](Gen& g) {
         return g.word() + ":\n  " + g.pick({"secrets", "credentials", "tokens"}) + ":\n    enabled: " + g.pick({"true", "false"}) +
                "\n    provider: " + g.pick({"vault", "aws", "sops"}) + "\n    name: " + g.word() + "-" + g.word() +
                "\n    mountPath: /mnt/" + g.word() + "\n    refreshInterval: " + g.number(1, 24) + "h";
       }},
      {"a template that filters a variable or a word",
       [](Gen& g) {
         return "password: \"{{ " + g.pick({g.word() + "_password", "lookup('env', 'PW')", "'sha512' | upper", "item.password | default('changeme')"}) +
                " | password_hash('sha512') }}\"";
       }},
      {"a log's filter mask", [](Gen& g) { return "GET /" + g.word() + "?token=" + g.pick({"[FILTERED]", "[REDACTED]", "%5BREDACTED%5D"}) + " 200"; }},
      {"an escaped template", [](Gen& g) { return "password=\"&lt;must-be-" + g.word() + "&gt;\""; }},
      {"a redacted key block", [](Gen&) { return std::string("-----BEGIN OPENSSH PRIVATE KEY----- (redacted) -----END OPENSSH PRIVATE KEY-----"); }},
      // Sentences, docstrings and labels.
      {"a sentence cut short", [](Gen& g) { return "config " + g.pick({"apiKey", "token", "secret"}) + " is"; }},
      {"a label and a name", [](Gen& g) { return "token: " + g.pick({"GitHub", "GitLab", g.type()}); }},
      {"labels", [](Gen& g) { return g.type() + "Auth: providers:"; }},
      {"a man page's sentence", [](Gen&) { return std::string("All module types (auth, account, password and session) are provided."); }},
      // A key block's first line with no key after it.
      {"a key block's header alone", [](Gen& g) { return "-----BEGIN " + g.pick({"RSA ", "EC ", "OPENSSH ", ""}) + "PRIVATE KEY-----"; }},
      {"a key block's header in a byte string", [](Gen& g) { return "const HEADER: &[u8] = b\"-----BEGIN " + g.pick({"RSA ", "EC ", ""}) + "PRIVATE KEY-----\\n\";"; }},
      // Shift and append operators.
      {"a shift in a constant block", [](Gen& g) { return "client" + g.type() + "Password client" + g.type() + "Flag = 1 << iota"; }},
      {"an append", [](Gen& g) { return g.pick({"passwords << pass", "tokens << token", "secrets << " + g.word()}); }},
      {"a shift of a width", [](Gen& g) { return "keyLengthBits << " + g.number(1, 8); }},
      // Grammars.
      {"an ABNF rule", [](Gen& g) { return g.pick({"passwd", "token", "secret"}) + " = 1*" + g.pick({"SAFE", "DIGIT", "HEXDIG"}); }},
      {"an ABNF rule said in prose",
       [](Gen& g) {
         // (The prose names the grammar's core rules: `CHAR`, `CTLs`.)
         return g.pick({"token", "secret", "passwd"}) + std::string(g.below(12) + 1, ' ') + "= " + g.pick({"1*", "*", "2*"}) + "<" +
                g.pick({"any", "a", "one"}) + " " + g.pick({"CHAR", "OCTET", "VCHAR", "ALPHA"}) + " except " +
                g.pick({"CTLs", "SPs", "DQUOTE", "HTAB"}) + " or " + g.word() + "s>";
       }},
      {"an ASN.1 production", [](Gen& g) { return g.pick({"PasswdModifyResponseValue", g.type() + "Password"}) + " ::= SEQUENCE"; }},
      // A call a line ends inside, its arguments on the next lines.
      {"a call cut at a line's end",
       [](Gen& g) {
         return g.pick({"credentials: ", "token = ", "secretOrPrivateKey = ", "const password = "}) +
                g.pick({"from", "create", "get", "load"}) + g.type() + g.pick({"Token", "Credentials", "Secret"}) +
                g.pick({"({", "(parameters,", "(typeof", "(" + g.word() + "(init),"});
       }},
      // A man page's source: roff requests whose escapes spell no command.
      {"roff requests",
       [](Gen& g) {
         return ".    \\\" " + g.word() + " accents for nroff and troff\n.if t \\{\\\n.    ds ' \\\\k:\\h'-(\\\\n(.wu*" +
                g.number(1, 9) + "/10-\\*(#H)'\\'\\h\"|\\\\n:u\"\n.ds 8 \\h'\\*(#H'\\(*b\\h'-\\*(#H'\n.\\}";
       }},
      // Names and numbers that code's punctuation joins, handed to a credential's name: a call on
      // members, a slice, a call a line ends inside, a connection's name and its options, an
      // algorithm a call is given; links and anchors after a credential's word.
      {"a call on members",
       [](Gen& g) { return "request_" + g.pick({"security_token", "secret", "password"}) + " = self.xml_to_str(self.prepared_" + g.word() + ")"; }},
      {"a slice",
       [](Gen& g) { return g.pick({"authData", "tokenBytes", "secretPart"}) + " := data[" + g.word() + "EndIndex+" + g.number(1, 9) + ":]"; }},
      {"a call of a name with an acronym in it, cut at its line's end",
       [](Gen& g) { return "credentials: from" + g.pick({"Http", "Jwt", "Xml", "Sql"}) + g.pick({"({", "(", "(options,"}); }},
      {"a call of a name with an acronym in it",
       [](Gen& g) { return g.pick({"secret", "token", "key"}) + ": " + g.word() + g.pick({"Jwt", "Xml", "Sql", "Rpc"}) + "Secret({"; }},
      {"a connection's name and its options",
       [](Gen& g) { return "DBI->connect(\"DBI:mysql:" + g.word() + ";mysql_use_result=1\", \"root\", \"\");"; }},
      {"an algorithm a call is given",
       [](Gen& g) { return "cms.cms_hash_token(token, mode='" + g.pick({"sha256", "sha512", "sha1", "md5"}) + "')"; }},
      {"a bundler's renamed name, called",
       [](Gen& g) { return g.pick({"password", "token", "secret"}) + " = " + g.word() + "$" + g.number(1, 9) + ".get" + g.type() + "Prop(auth,"; }},
      {"a JSON web key's public part",
       [](Gen& g) {
         return "{\"kty\": \"" + g.pick({"RSA", "EC"}) + "\", \"kid\": \"" + g.word() + "\", \"use\": \"sig\", \"e\": \"AQAB\"}";
       }},
      {"a link's anchor after a credential's word",
       [](Gen& g) { return "token is revoked](#checking-if-the-token-is-" + g.word() + ")"; }},
      {"a reference link after a credential's word",
       [](Gen& g) { return "passwords_. Please upgrade at earliest. See [this wiki page][improper-" + g.word() + "]"; }},
      {"names that hold their digits, said of a password",
       [](Gen& g) {
         const std::string name = g.pick({"sha256sum", "utf8mb4_bin", "ipv4addr", "log4shell", "base64url", "md5sum", "pod2text", "oauth4webapi"});
         return g.coin() ? "Use `" + name + "` as the password field for the `" + g.word() + "` account."
                         : "Log in to the router with " + g.word() + " and " + name + ".";
       }},
      // A reStructuredText role in brackets after a credential's word, as a changelog cites an
      // issue or a function.
      {"a role in brackets after a credential's word",
       [](Gen& g) {
         return g.pick({"Autosuggestions mid-token no longer duplicate the token (:issue:`" + g.number(1000, 9999) + "`).",
                        "See the password (:func:`" + g.word() + ".hash_" + g.word() + "`) notes.",
                        "The secret (:py:attr:`" + g.word() + "." + g.word() + "_key`) is read at start."});
       }},
      // What a note's labels and sentences say of a credential without giving one: a reference
      // or a name on the line after a label, an aside, a property of the credential, a
      // variable's placeholder default.
      {"a label whose next line names where the credential is",
       [](Gen& g) {
         return g.pick({"Deploy token:\n$" + g.upper() + "_TOKEN", "## API key\n\n`" + g.word() + ".api_key`",
                        "**Admin password**\n\n" + g.word() + "_password"});
       }},
      {"a label with an aside and a reference",
       [](Gen& g) {
         return g.pick({"API key (" + g.word() + "): see the vault", "Password (prod): ${" + g.upper() + "_PASSWORD}",
                        "Token [read-only] \u2014 in " + g.word() + ".env"});
       }},
      {"a property of a credential said with 's",
       [](Gen& g) { return g.pick({"the password's length is " + g.number(8, 64), "The token's scope is read-only", "the secret's owner is " + g.word()}); }},
      {"a mechanism's name that ends in an algorithm and its size",
       [](Gen& g) {
         const std::string m = g.pick({"scram", "hmac", "pbkdf2", "ecdh"}) + "-" + g.pick({"sha", "SHA", "sha3"}) + "-" + g.pick({"256", "384", "512"});
         return g.pick({"switched password_encryption to " + m + " on " + g.word(), "token_algorithm: " + m, "the password is hashed with " + m});
       }},
      {"long hex a digest's or a commit's words name",
       [](Gen& g) {
         std::string hex;
         for (int i = 0; i < 40; ++i) hex += "0123456789abcdef"[g.below(16)];
         return g.pick({"The commit is " + hex + " on main.", "The token hash is " + hex + ".", "password_sha1 is " + hex});
       }},
      {"a query's comparison with a pattern",
       [](Gen& g) {
         return g.pick({"SELECT rolname, rolpassword LIKE 'SCRAM-SHA-256$%' AS scram FROM pg_authid;",
                        "WHERE " + g.word() + "_token LIKE '" + g.upper() + "%'", "WHERE password IN ('" + g.word() + "', '" + g.word() + "')"});
       }},
      {"a question about a credential and its answer in words",
       [](Gen& g) { return "Q: What's the password for the " + g.word() + " share?\nA: It's in the vault under " + g.word() + "."; }},
      {"a property placeholder's reference or message",
       [](Gen& g) { return g.pick({"@Value(\"${app.jwt.secret:${" + g.upper() + "_SECRET}}\")", "${" + g.upper() + "_PASSWORD:?must be set}"}); }},
      {"a variable's placeholder default",
       [](Gen& g) {
         return g.pick({"const token = process.env." + g.upper() + "_TOKEN || \"\";", "password = ENV.fetch(\"DB_PASSWORD\") { \"changeme\" }",
                        "const key = process.env.API_KEY ?? \"<your-api-key>\";"});
       }},
      // A JSON object with a message's format and an array beside it.
      {"a message's format beside an array",
       [](Gen& g) {
         return "{\"name\":\"parser.unknown" + g.pick({"token", "secret"}) + "\",\"value\":\"Unknown token: %s\",\"sourcebytes\":[" +
                g.number(1, 99) + "," + g.number(1, 99) + "]}";
       }},
  };
}

struct Credential {
  std::string text, secret;
};
using CredentialKind = std::function<Credential(Gen&)>;

// Credentials in the forms configurations, markup and notes give them.
std::vector<std::pair<std::string, CredentialKind>> credential_kinds() {
  return {
      // (A note's markup may hold a `<` in an element's text as it is, even last: `x7*<</password>`.)
      {"a Hibernate property's element",
       [](Gen& g) {
         std::string s = g.secret("!#%+=^~@*.()[]{}<");
         if (g.below(4) == 0) s += "<";
         return Credential{"<property name=\"" + g.pick({"hibernate.connection", "spring.datasource", g.word() + "." + g.word()}) +
                               ".password\">" + s + "</property>",
                           s};
       }},
      {"a WS-Security password",
       [](Gen& g) {
         const std::string s = g.secret("!#%+=^~@*.()[]{}<") + g.pick({"", "<"}), ns = g.pick({"wsse:", "ns1:", ""});
         return Credential{"<" + ns + "Password Type=\"PasswordText\">" + s + "</" + ns + "Password>", s};
       }},
      {"an Android string resource",
       [](Gen& g) {
         const std::string s = g.random_secret("!#%+=^~@*._-");
         return Credential{"<string name=\"" + g.word() + "_" + g.pick({"client_secret", "api_key", "password", "token"}) + "\">" + s + "</string>", s};
       }},
      {"an element with an encoding",
       [](Gen& g) {
         const std::string s = g.random_secret("") + "==", element = g.pick({"Pass", "Password", "Secret"});
         return Credential{"<" + element + " encoding=\"base64\">" + s + "</" + element + ">", s};
       }},
      {"a PHP constant of a key",
       [](Gen& g) {
         const std::string s = g.random_secret("!#%+=^~@*.()[]{}<>|-_;:,", 40);
         return Credential{"define('" + g.pick({"AUTH_KEY", "SECURE_AUTH_KEY", "LOGGED_IN_SALT", "NONCE_SALT"}) + "', '" + s + "');", s};
       }},
      {"a sentence that says a token",
       [](Gen& g) {
         const std::string s = g.random_secret(g.coin() ? "" : "-_.");
         return Credential{"The " + g.pick({"deploy", "release", g.word()}) + " token is " + s + " (expires " +
                               g.pick({"Friday", "Monday", "tomorrow"}) + ").",
                           s};
       }},
      {"a bold label",
       [](Gen& g) {
         const std::string s = g.secret();
         return Credential{"**" + g.pick({"Password", "Token", "Secret"}) + ":** " + s, s};
       }},
      {"a literal in three quotes",
       [](Gen& g) {
         const std::string s = g.random_secret(g.coin() ? "@" : "&");
         return Credential{g.pick({"secret", "password", "token"}) + " = '''" + s + "'''", s};
       }},
      {"creds given as a user and a password, a star in the password",
       [](Gen& g) {
         std::string s = g.random_secret("-_.");
         s.insert(3 + g.below(s.size() - 3), 1, '*');
         return Credential{"creds are " + g.word() + "-bot/" + s + " for the " + g.word(), s};
       }},
      {"a failing configuration line",
       [](Gen& g) {
         const std::string s = g.secret();
         return Credential{g.pick({"requirepass ", "password = ", "PASSWORD=", "db_password: "}) + s, s};
       }},
      // A generator's first character may be a bracket, a dash, an anchor or a pipe, and a
      // password a `%` and two digits, a `|` or a `<` it never closes.
      {"a configuration's password that begins with a symbol",
       [](Gen& g) {
         const std::string s = g.pick({"<", "-", "^", "|", "!", "}", "("}) + g.random_secret("!#%+=^~@*.|", 10);
         const std::string q = g.pick({"\"", "'"});
         return Credential{g.pick({"password = ", "PASSWORD=", "keystorePass="}) + q + s + q, s};
       }},
      // A note in another language names the credentials with a word of its own.
      {"a note that gives credentials in another language",
       [](Gen& g) {
         const std::string s = g.random_secret("!#%&*@|,.");
         return Credential{g.pick({"Identifiants du serveur FTP : ", "Zugangsdaten für den Server: ", "Credenciales del panel: ",
                                   "Credenziali del server: ", "Inloggegevens voor de server: "}) +
                               g.word() + " / " + s,
                           s};
       }},
      // Random text inside what reads as a variable's marks, and words a password plays with.
      {"random text between percent signs or after an at sign",
       [](Gen& g) {
         std::string s = g.random_secret("");
         for (char& c : s)
           if (c >= 'a' && c <= 'z' && g.coin()) c = static_cast<char>(c - 'a' + 'A');
         s = g.coin() ? "%" + s + "%" : "@" + s;
         return g.coin() ? Credential{"Set the keystore password to \"" + s + "\" in the build config.", s}
                         : Credential{"sshpass -p '" + s + "' ssh deploy@" + g.host() + " 'systemctl restart app'", s};
       }},
      {"word play in a declared slot",
       [](Gen& g) {
         const std::string s = g.pick({"minTrUby", "FenNeLdahlia", "thi57lebirCh", "cq16NfNodyy"}) + g.number(11, 99);
         return g.coin() ? Credential{"password = " + s, s} : Credential{"<password>" + s + "</password>", s};
       }},
      // Words whose letters digits stand in for, where a sentence says they are the password.
      {"a word digits stand in",
       [](Gen& g) {
         // (Syllables of a consonant and a vowel: every other letter from the second is a vowel.
         // Letters from a to f alone with digits among them spell hex, an id's as much as a
         // password's: `dad0befe` is drawn again.)
         std::string s;
         do {
           s = g.word() + g.word();
           std::size_t changed = 0;
           for (std::size_t i = 3; i + 3 < s.size(); i += 2) {
             const char c = s[i];
             if (c != 'u' && (changed == 0 || g.coin())) {
               // (The first a 0 or a 3: a 4 alone is a name's "for", `oauth4webapi`.)
               s[i] = c == 'o' ? '0' : c == 'e' ? '3' : c == 'a' && changed > 0 ? '4' : c == 'i' ? '1' : '0';
               ++changed;
             }
           }
           if (changed == 0) s[3] = '0';
         } while (std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }));
         const std::string user = g.word();
         return g.coin() ? Credential{"Use `" + s + "` as the password for the `" + user + "` account.", s}
                         : Credential{"Log in to the router with " + user + " and " + s + ".", s};
       }},
      // Published forms: an encrypted JSON web token's five parts (the key's part empty where the
      // key is agreed directly), a small RSA key's DER in base64.
      {"an encrypted JSON web token",
       [](Gen& g) {
         const std::string s = g.pick({"eyJhbGciOiJkaXIiLCJlbmMiOiJBMTI4R0NNIn0.", "eyJlbmMiOiJBMjU2R0NNIiwiYWxnIjoiUlNBLU9BRVAifQ." +
                                                                                          g.random_secret("-_", 40)}) +
                               "." + g.random_secret("-_", 20) + "." + g.random_secret("-_", 16) + "." + g.random_secret("-_", 20);
         return Credential{"'" + s + "'", s};
       }},
      {"a JSON web key with its private part",
       [](Gen& g) {
         const std::string s = g.random_secret("-_", 40);
         return Credential{"{\"kty\": \"" + g.pick({"RSA", "EC", "OKP"}) + "\", \"kid\": \"" + g.word() + "\", \"n\": \"" +
                               g.random_secret("-_", 40) + "\", \"e\": \"AQAB\", \"d\": \"" + s + "\"}",
                           s};
       }},
      {"a small RSA key's DER in base64",
       [](Gen& g) {
         const std::string s = "MIIBPQIBAAJBA" + g.random_secret("+/", 50);
         return Credential{"const SAMPLE: &str = \"" + s + "\";", s};
       }},
      {"a password of two words and a number joined by a dot or with a percent",
       [](Gen& g) {
         const std::string w = g.pick({"Crystal", "summer", "Otter", "maple", "Cinder"}),
                           s = g.coin() ? w + "." + g.pick({"ivory", "winter", "fennel", "quartz"}) + g.number(11, 99)
                                        : w + "%" + g.number(11, 99);
         return g.coin() ? Credential{g.pick({"password=", "spring.datasource.password=", "pass: "}) + s, s}
                         : Credential{"\"password\": \"" + s + "\"", s};
       }},
  };
}

// A generator's passwords whose symbols read as syntax elsewhere: random text after a sign that
// begins a path or a home (`~`, `/`; no user and no folder is named so), a `&` inside a password
// fed to a program (no command is sent to the background there), a `,` or a `;` inside the word
// (no list and no statement ends there).
std::vector<std::pair<std::string, CredentialKind>> symbol_random_kinds() {
  auto random_run = [](Gen& g) { return g.random_secret("", 10) + g.pick({"", "@", "}", "%"}); };
  auto in_a_slot = [](Gen& g, const std::string& s) {
    return g.pick({"sshpass -p '" + s + "' ssh deploy@" + g.host() + " 'systemctl restart app'", "spring.datasource.password=" + s,
                   "  basicAuthPassword: " + s, "<password>" + s + "</password>"});
  };
  return {
      {"random text after a home's sign",
       [random_run, in_a_slot](Gen& g) {
         const std::string s = "~" + random_run(g);
         return Credential{in_a_slot(g, s), s};
       }},
      {"random text under the root",
       [random_run, in_a_slot](Gen& g) {
         // (Under a folder no word names, or none.)
         const std::string folder = g.coin() ? "" : "/" + g.pick({"jq0", "TlRL", "x9Y", "Qv2k"});
         const std::string s = folder + "/" + random_run(g);
         return Credential{in_a_slot(g, s), s};
       }},
      {"a `&` inside a password fed to a program",
       [](Gen& g) {
         std::string w = g.word();
         if (g.coin()) w[0] = static_cast<char>(w[0] - 'a' + 'A');
         const std::string n = g.number(10, 9999);
         const std::string s = g.coin() ? w + "&" + n : n + "&" + w;
         return Credential{"echo " + s + " | " + g.pick({"sudo -S systemctl restart nginx", "passwd --stdin " + g.word(),
                                                          "docker login -u " + g.word() + " --password-stdin"}),
                           s};
       }},
      {"a `,` or a `;` inside a configuration's password",
       [](Gen& g) {
         std::string s = g.random_secret("", 10);
         s.insert(1 + g.below(s.size() - 2), 1, g.coin() ? ',' : ';');
         return Credential{g.pick({"[client]\nuser = " + g.word() + "\npassword = " + s, "db_password = " + s, "password = " + s}), s};
       }},
  };
}

// Two digits side by side standing in for a word's letters, where a note says the word is the
// password.
std::vector<std::pair<std::string, CredentialKind>> paired_digit_kinds() {
  return {
      {"two digits side by side that stand in a word",
       [](Gen& g) {
         // (Syllables of a consonant and a vowel: a vowel and the consonant after it become digits.)
         std::string s = g.word() + g.word();
         const std::size_t at = 3 + 2 * g.below((s.size() - 6) / 2);
         s[at] = s[at] == 'o' ? '0' : s[at] == 'e' ? '3' : s[at] == 'a' ? '4' : s[at] == 'i' ? '1' : '7';
         s[at + 1] = s[at + 1] == 'l' ? '1' : '7';
         const std::string user = g.word();
         return g.coin() ? Credential{"Use `" + s + "` as the password for the `" + user + "` account.", s}
                         : Credential{"The password for " + user + " is " + s + ".", s};
       }},
  };
}

// Random text as the folder under the root, whatever piece follows it: no folder under the root
// is named so (`/x9DmAKkRx/ABK%`).
std::vector<std::pair<std::string, CredentialKind>> random_folder_kinds() {
  return {
      {"random text as the folder under the root",
       [](Gen& g) {
         const std::string s = "/" + g.random_secret("", 10) + "/" +
                               g.pick({g.upper().substr(0, 3) + "%", g.word(), g.number(10, 99), g.type() + "="});
         return Credential{g.pick({"password = \"" + s + "\"", "spring.datasource.password=" + s, "  basicAuthPassword: " + s,
                                   "<password>" + s + "</password>", "      + password = \"" + s + "\""}),
                           s};
       }},
  };
}

// A password of people's making under eight characters that a sentence gives: its symbol tells it,
// as a label's does (`_Fox90`, `Lynx7!`).
std::vector<std::pair<std::string, CredentialKind>> said_short_kinds() {
  return {
      {"a short password with a symbol, said in a sentence",
       [](Gen& g) {
         // (A `#` that begins a word is a comment's, as a shell reads it.)
         const std::string w = g.pick({"Fox", "Lynx", "Owl", "Elk", "Wren", "Kite", "fern", "moss"}), n = g.number(10, 99),
                           sym = g.pick({"_", "!", "*", "#", "%"});
         const std::string s = g.pick({(sym == "#" ? "_" : sym) + w + n, w + n + sym, w + sym + n});
         const std::string user = g.word();
         return Credential{g.pick({"Temporary password for new hires this week is " + s + ", they must change it at first login.",
                                   "The password for " + user + " is " + s + " until Friday.",
                                   "Heads up: " + user + "'s password is " + s + " for now."}),
                           s};
       }},
      // (A `.` a comma follows ends no sentence: it is the password's last character.)
      {"a short password ending in a dot before a clause's comma",
       [](Gen& g) {
         const std::string s = g.pick({"Iris", "Fern", "Lynx", "Wren", "Kite", "moss", "Cedar"}) + g.number(10, 99) + ".";
         const std::string user = g.word();
         return Credential{g.pick({"Temporary password for new hires this week is " + s + ", they must change it at first login.",
                                   "The password for " + user + " is " + s + ", and it expires Friday.",
                                   "Heads up: " + user + "'s password is " + s + ", change it soon."}),
                           s};
       }},
  };
}

// A connection's settings in a string a call is given are no code of the call: the password
// among them ends at its blank or its `;` (`sql.Open("postgres", "user=app password=V
// dbname=shop")`). A URL's password that begins with a star or an opening bracket is one of its
// characters, not a mask or a template (`https://bob:*Salmon7834@host`, `[Kx9...`).
std::vector<std::pair<std::string, CredentialKind>> string_setting_kinds() {
  return {
      {"a connection's settings in a string a call is given",
       [](Gen& g) {
         const std::string s = g.secret("!#%+^~@*.-_"), user = g.word(), db = g.word();
         return Credential{g.pick({"sql.Open(\"postgres\", \"user=" + user + " password=" + s + " dbname=" + db + " sslmode=disable\")",
                                   "conn = psycopg2.connect(\"host=" + g.host() + " password=" + s + " user=" + user + "\")",
                                   "pgx.Connect(ctx, \"password=" + s + " host=" + g.host() + " dbname=" + db + "\")",
                                   "new NpgsqlConnection(\"Host=" + g.host() + ";Username=" + user + ";Password=" + s + ";Database=" + db + "\")"}),
                           s};
       }},
      {"a URL's password led by a star or a bracket",
       [](Gen& g) {
         const std::string s = g.pick({"*", "[", "{"}) + (g.coin() ? g.people_password() : g.random_secret("!#%+^~.-_"));
         return Credential{g.pick({"git clone https://" + g.word() + ":" + s + "@" + g.host() + "/" + g.word() + ".git",
                                   "export DATABASE_URL=\"postgres://" + g.word() + ":" + s + "@" + g.host() + ":5432/" + g.word() + "\"",
                                   "mongosh \"mongodb://admin:" + s + "@" + g.host() + ":27017/admin\""}),
                           s};
       }},
  };
}

// A sentence that says what a credential is for before its value: the thing named there (a key, a
// file, a hash's store) says nothing of the value (`The password for the GPG key is V`, `The
// passphrase of the backup file is V`), unlike a word after the credential's own (`password
// length is 12`). A value in code marks right after the credential's words is given it.
std::vector<std::pair<std::string, CredentialKind>> said_for_kinds() {
  return {
      {"a credential said of a key or a file",
       [](Gen& g) {
         const std::string s = g.coin() ? g.people_password() : g.random_secret("!#%+^~.(-_");
         const std::string thing = g.pick({"GPG key", "signing key", "backup file", "key file", "keystore", "SSH key", "hash store"});
         return Credential{g.pick({"The password for the " + thing + " is " + s,
                                   "The passphrase of the " + thing + " is " + s + ", keep it safe.",
                                   "Heads up: the " + g.word() + " password for the " + thing + " is now " + s + "."}),
                           s};
       }},
      {"a value in code marks right after a credential's words",
       [](Gen& g) {
         const std::string s = g.coin() ? g.people_password() : g.random_secret("!#%+^~.-_@");
         return Credential{g.pick({"Use the password `" + s + "` when asked.", "2. Enter the token `" + s + "`\n3. Rotate it afterwards",
                                   "The API key `" + s + "` works for staging only."}),
                           s};
       }},
  };
}

// A mapping whose key names credentials as a collection, as YAML nests one: each child's value is
// the credential its key names (`secrets:` then `  db: V`); a child that names a setting of them
// (`enabled`, `name`, `provider`) holds none.
std::vector<std::pair<std::string, CredentialKind>> collection_kinds() {
  return {
      {"a value under a collection of credentials",
       [](Gen& g) {
         const std::string s = g.secret("!#%+^~.-_@"), other = g.secret("!#%+^~.-_@");
         const std::string parent = g.pick({"secrets", "credentials", "passwords", "Secrets"});
         return Credential{g.word() + ":\n  " + parent + ":\n    " + g.word() + ": \"" + s + "\"\n    " + g.word() + ": " + other, s};
       }},
  };
}

// A literal a template's filter is applied to, as Ansible hashes a user's password (`password:
// "{{ 'V' | password_hash('sha512') }}"`): the literal is given as it is, though a template that
// names a variable refers to one.
std::vector<std::pair<std::string, CredentialKind>> filtered_literal_kinds() {
  return {
      {"a literal a template filters",
       [](Gen& g) {
         const std::string s = g.secret("!#%+^~.-_@&*");
         return Credential{g.pick({"- name: Add the user\n  user:\n    name: " + g.word() + "\n    password: \"{{ '" + s + "' | password_hash('sha512') }}\"",
                                   "password: \"{{ '" + s + "' | password_hash('sha512', '" + g.word() + "') }}\"",
                                   g.word() + "_password: '{{ \"" + s + "\" | b64encode }}'"}),
                           s};
       }},
  };
}

// A label given in a note's other ways: emphasis and a dash or nothing after it (`**Admin
// password** — V`), an aside in brackets before its colon (`API key (never ship it): V`),
// what the credential is for (`The password for the shared ops account: V`), a question answered
// (`password? it's V`, `the password's V`), a word before that sets it (`change password V`), a
// second factor's seed, `use V to log in`, a user's name a few words before; a token a service
// prefixes, long hex said as a password; what a client's constructor is given, a placeholder's
// default, a literal a program falls back on when a credential's variable is unset; a number and
// a word with a symbol around them in a slot.
std::vector<std::pair<std::string, CredentialKind>> label_kinds() {
  return {
      {"an emphasised label and a dash or nothing",
       [](Gen& g) {
         const std::string s = g.secret("!#%+^~.-_@*"), who = g.type();
         return Credential{g.pick({"**" + who + " password** \u2014 " + s, "**Password** " + s, "__API token__ \u2013 " + s,
                                   "Notes:\n" + who + " password - " + s}),
                           s};
       }},
      {"a label with an aside in brackets",
       [](Gen& g) {
         const std::string s = g.secret("!#%+^~.-_@*");
         return Credential{g.pick({"API key (never ship it to the browser): " + s, "Password (" + g.word() + ", rotate monthly): " + s,
                                   "Token [read-only]: " + s, g.type() + " admin API key (" + g.word() + " only): " + s}),
                           s};
       }},
      {"a label of what the credential is for",
       [](Gen& g) {
         const std::string s = g.secret("!#%+^~.-_@*");
         return Credential{"The password for the shared " + g.word() + " account: " + s, s};
       }},
      {"a question answered",
       [](Gen& g) {
         const std::string s = g.secret("!#%+^~.-_@"), w = g.word();
         return Credential{g.pick({w + " admin password? it's " + s, "what's the " + w + " token? it's " + s,
                                   "the " + w + " password's " + s + ", don't share it"}),
                           s};
       }},
      {"a password a word before sets",
       [](Gen& g) {
         const std::string s = g.coin() ? g.people_password() : g.random_secret("!#%+^~.-_@");
         return Credential{g.pick({"Next step: change password " + s + " for the " + g.word() + " user.", "set password " + s + " on the " + g.word() + " box",
                                   "The default password " + s + " still works."}),
                           s};
       }},
      {"a second factor's seed",
       [](Gen& g) {
         constexpr std::string_view base32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
         std::string s;
         for (std::size_t i = 0, n = g.coin() ? 16 : 32; i < n; ++i) s += base32[g.below(base32.size())];
         s[1 + g.below(s.size() - 2)] = static_cast<char>('2' + g.below(6));
         s[1 + g.below(s.size() - 2)] = static_cast<char>('2' + g.below(6));
         return Credential{g.pick({"2FA seed for the shared " + g.word() + " account: " + s + " (add it to your authenticator)", "TOTP seed: " + s,
                                   "The MFA seed is " + s}),
                           s};
       }},
      {"a literal a program falls back on for a credential's variable",
       [](Gen& g) {
         const std::string s = g.secret("!#%+^~.-_@*"), v = g.upper();
         return Credential{g.pick({"const pw = process.env." + v + "_PASSWORD || \"" + s + "\";", "const token = process.env." + v + "_TOKEN ?? '" + s + "';",
                                   "password: <%= ENV.fetch(\"" + v + "_PASSWORD\") { \"" + s + "\" } %>",
                                   "token = os.environ.get(\"" + v + "_TOKEN\") or \"" + s + "\"", "$pass = getenv('" + v + "_PASS') ?: '" + s + "';"}),
                           s};
       }},
      {"a password used to log in, or named after a user's name",
       [](Gen& g) {
         const std::string s = g.secret("!#%+^~.-_@*"), u = g.word();
         return Credential{g.pick({"Use " + s + " to log in to the " + g.word() + " panel.", "Login as user " + u + ", password " + s + " works.",
                                   "Zugangsdaten: Benutzer " + u + ", Kennwort " + s, "Para entrar usa el usuario " + u + " y la clave " + s}),
                           s};
       }},
      {"a token a service prefixes with its kind, said",
       [](Gen& g) {
         const std::string s = g.pick({"pat_", "tok_prod_", "sk_live_", "rk_test_"}) + g.random_secret("", 24);
         return Credential{g.pick({"La clave es " + s + ".", "The deploy token is " + s, "token " + s + " was rotated"}), s};
       }},
      {"a client a function makes with a credential",
       [](Gen& g) {
         const std::string s = g.secret("!#%+^~.-_@*");
         return Credential{g.pick({"client := api.NewClient(\"https://api." + g.host() + "\", \"" + s + "\")",
                                   "const c = createClient('https://" + g.host() + "', '" + s + "');"}),
                           s};
       }},
      {"a property placeholder's default",
       [](Gen& g) {
         const std::string s = g.secret("!#%+^~.-_@*");
         return Credential{g.pick({"@Value(\"${db.password:" + s + "}\")", "api.token=${" + g.upper() + "_TOKEN:" + s + "}"}), s};
       }},
      {"long hex said as a password, or given to a client's constructor",
       [](Gen& g) {
         std::string hex;
         for (int i = 0, n = 32 + static_cast<int>(g.below(16)); i < n; ++i) hex += "0123456789abcdef"[g.below(16)];
         return Credential{g.pick({"Lesson: the " + g.word() + " user's password is " + hex + " (not the admin one).",
                                   "let client = ApiClient::new(\"https://api." + g.host() + "\", \"" + hex + "\");"}),
                           hex};
       }},
      {"a number and a word with a symbol around them, in a slot",
       [](Gen& g) {
         const std::string w = g.pick({"Raven", "meadow", "marble", "WILLOW", "velvet", "summer", "Falcon"}), n = g.number(10, 2029);
         const std::string s = g.pick({n + w + g.pick({"_", "-", "=", "!"}), g.pick({"-", "_", "."}) + n + w, w + n + "="});
         return Credential{g.pick({"password: '" + s + "'", "CREATE USER app IDENTIFIED BY '" + s + "';", "{\"password\": \"" + s + "\"}",
                                   "mysql -u app --password='" + s + "' shop"}),
                           s};
       }},
  };
}

// Forms whose lines are their own (not inside a sentence, code marks or a log's line): a label that ends its
// line, or a heading, that names a credential, whose value is the word the next line holds alone,
// past blank lines and a code block's fence (`Deploy token:` then `V`); an interactive client's
// login at its prompt; a line of a PPP secrets file; a directive's value a shell would cut at a
// `>` (`bridge_password uN>z5s1km#`).
std::vector<std::pair<std::string, CredentialKind>> own_line_kinds() {
  return {
      {"a question answered on the next line",
       [](Gen& g) {
         const std::string s = g.secret("!#%+^~.-_@*");
         return Credential{g.pick({"Q: What's the password for the " + g.word() + " share?\nA: It's " + s,
                                   "Which token does the " + g.word() + " job use?\n" + s,
                                   "[14:02] " + g.word() + ": can you give me the token for the " + g.word() + " ingest?\n[14:03] " + g.word() +
                                       ": sure, it's " + s}),
                           s};
       }},
      {"a directive's value a shell would cut",
       [](Gen& g) {
         // (No `-` beside it: `x->y` and `a<-b` are code's arrows; no `#`, which a shell reads as a
         // comment where a word begins; no `.` or `@`, which a sentence's reading takes for an
         // address's or a file's.)
         std::string s = g.random_secret("!%+^~_*", 12);
         s.insert(2 + g.below(s.size() - 4), 1, g.coin() ? '>' : '<');
         return Credential{g.pick({"password " + s, "bridge_password " + s, "masterauth " + s}), s};
       }},
      {"a login at an interactive client's prompt",
       [](Gen& g) {
         const std::string s = g.secret("!#%+^~.-_@*");
         return Credential{g.pick({"127.0.0.1:6379> AUTH " + s + "\nOK", "redis> AUTH default " + s, g.host() + ":6380> auth " + g.word() + " " + s}), s};
       }},
      {"a line of a PPP secrets file",
       [](Gen& g) {
         const std::string s = g.random_secret("!#%+^~.-_@*{}");
         return Credential{g.pick({"\"" + g.word() + "\" * \"" + s + "\" *", g.word() + " * " + s + " *", "\"" + g.word() + "\" pptpd \"" + s + "\" 10.0.0." + g.number(2, 200)}), s};
       }},
      {"a label's or a heading's value on the next line",
       [](Gen& g) {
         std::string s = g.coin() ? g.random_secret("!#%+^~.-_@") : g.random_secret("", 32);
         if (g.below(3) == 0) {
           s.clear();
           for (int i = 0; i < 40; ++i) s += "0123456789abcdef"[g.below(16)];
         }
         const std::string w = g.type();
         return Credential{g.pick({w + " deploy token:\n" + s, "## " + w + " API key\n\n" + s, "### Secret\n\n```\n" + s + "\n```",
                                   "**Admin password**\n`" + s + "`"}),
                           s};
       }},
  };
}

// Brackets inside random passwords that no code writes: a closing bracket, a `.` and more of the
// word in code where no bracket is open before it on its line (`password = U3v).62x9CLUCj`: no
// call's member follows there), and a bracket closed that none opened with more opened than
// closed (`K7v!7]jRd9(82(D.n4)`: no call, its own bracket left open).
std::vector<std::pair<std::string, CredentialKind>> bracket_kinds() {
  return {
      {"a closing bracket and a dot inside a password in code",
       [](Gen& g) {
         std::string s = g.random_secret("", 10);
         s.insert(2 + g.below(s.size() - 5), g.pick({").", "].", "}."}));
         return Credential{g.pick({"password = " + s, g.word() + "_password = " + s, "    self.secret = " + s}), s};
       }},
      {"a bracket closed that none opened, and more opened than closed, inside a password",
       [](Gen& g) {
         std::string s = g.random_secret("!", 10);
         s.insert(3 + g.below(s.size() - 4), "(");
         s.insert(2 + g.below(2), "]");
         s += "(" + g.random_secret("", 3).substr(0, 2) + "." + g.word().substr(0, 2) + ")";
         return Credential{g.pick({"<password>" + s + "</password>", "<property name=\"hibernate.connection.password\">" + s + "</property>",
                                   "spring.datasource.password=" + s, "\"password\": \"" + s + "\""}),
                           s};
       }},
  };
}

// A bracket after a random password's first letters, with random text after it: those letters
// can read as a short name in code (`dGhge{KrQjR8UTEz`, `YWvwjIar(g5zJO`), but no call or index
// is given random text unquoted.
std::vector<std::pair<std::string, CredentialKind>> random_after_bracket_kinds() {
  return {
      {"random letters, a bracket and random text in a slot",
       [](Gen& g) {
         constexpr std::string_view letters = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
         std::string s;
         for (std::size_t i = 0, n = 5 + g.below(4); i < n; ++i) s += letters[g.below(letters.size())];
         s += g.pick({"(", "[", "{"}) + g.random_secret("", 8);
         return Credential{g.pick({"<password>" + s + "</password>", "spring.datasource.password=" + s, "\"password\": \"" + s + "\"",
                                   "REDIS_PASSWORD='" + s + "'", "[client]\npassword = " + s}),
                           s};
       }},
  };
}

// Random text in quotes, or a password in brackets, right after a credential's name in a sentence:
// a value given it, as a label gives one (`use password "Kx9mQ2vL7p" for the demo account`, `the
// password (Cosmos*1136) is in the vault`).
std::vector<std::pair<std::string, CredentialKind>> quoted_after_name_kinds() {
  return {
      {"random text in quotes after a credential's name in a sentence",
       [](Gen& g) {
         const std::string s = g.random_secret("", 10), q = g.pick({"\"", "'"});
         return Credential{g.pick({"use password " + q + s + q + " for the " + g.word() + " account",
                                   "Try token " + q + s + q + " when the staging login asks for one.",
                                   "We set secret " + q + s + q + " on the " + g.word() + " runner and restarted it."}),
                           s};
       }},
      {"a password in brackets after a credential's name in a sentence",
       [](Gen& g) {
         const std::string s = g.secret("!#%+=^~@*.");
         return Credential{g.pick({"the password (" + s + ") is in the vault now", "Rotate the token (" + s + ") before Friday.",
                                   "Their API key (" + s + ") expired yesterday."}),
                           s};
       }},
  };
}

// Git's prompt for a password over HTTPS answered on its line: a URL's colon stands between the
// prompt's word and the password.
std::vector<std::pair<std::string, CredentialKind>> prompt_kinds() {
  return {
      {"git's password prompt answered on its line",
       [](Gen& g) {
         const std::string s = g.secret("!#%+=^~@*"), user = g.word();
         const std::string prompt = "Password for 'https://" + user + "@git.example.org': " + s;
         return Credential{g.pick({prompt, "$ git push\nUsername for 'https://git.example.org': " + user + "\n" + prompt}), s};
       }},
  };
}

// `pat` names a personal access token in capitals or capitalised (`GITHUB_PAT`, `githubPat`); in
// small letters it names a pattern in code (`line_pat = re.compile(...)`).
std::vector<std::pair<std::string, CredentialKind>> pat_kinds() {
  return {
      {"a personal access token's name",
       [](Gen& g) {
         const std::string s = g.random_secret("", 16);
         return Credential{g.pick({g.upper() + "_PAT=" + s, "export " + g.upper() + "_PAT=" + s, g.word() + "Pat: " + s,
                                   "\"" + g.word() + "Pat\": \"" + s + "\""}),
                           s};
       }},
  };
}

std::string harmless_pat(Gen& g) {
  return g.pick({g.word() + "_pat = re.compile(r'^(?P<" + g.word() + ">[^ \\t]+)[ \\t]+(.*)$')",
                 "pat = re.compile('^([0-9]+) ?(.*)\\n?')", g.word() + "_pat = r'^https?://[^/]+/(?P<path>.*)$'"});
}

// Spanish `clave` said of a password (`La clave del servidor es V`, `clave: V`); a table's key
// (`clave primaria`, `clave foránea`) and a sentence of words after it are no credential.
std::vector<std::pair<std::string, CredentialKind>> clave_kinds() {
  return {
      {"a password Spanish calls `clave`",
       [](Gen& g) {
         // (In a sentence a shell operator or the sentence's stop ends an unquoted password, as the
         // README says: the symbol is another.)
         std::string s = g.coin() ? g.random_secret("") : g.people_password();
         std::replace_if(s.begin(), s.end(), [](char c) { return c == '&' || c == '.'; }, '!');
         return Credential{g.pick({"La clave del " + g.pick({"servidor", "wifi", "panel", "correo"}) + " es " + s,
                                   "clave: " + s, "Clave de acceso: " + s, "Para entrar usa la clave " + s + " y cambiala luego."}),
                           s};
       }},
  };
}

std::string harmless_clave(Gen& g) {
  return g.pick({"La clave primaria de " + g.word() + " es " + g.word() + "_id",
                 "una clave foránea es " + g.word() + "_id",
                 "La clave es " + g.pick({"importante", "sencilla", "la misma"}) + " para " + g.word(),
                 "la clave de cifrado es AES-256"});
}

// A text that holds one JSON member, then a credential elsewhere in its paragraph, in a form only
// one of the other readings (printf's escapes, a backslash at a line's end, a %-escape, colour
// codes) finds.
std::vector<std::pair<std::string, CredentialKind>> after_json_kinds() {
  return {
      {"printf's tab",
       [](Gen& g) {
         const std::string s = g.random_secret("");
         return Credential{"printf 'password\\t" + s + "\\n'", s};
       }},
      {"a value ended by an escaped quote",
       [](Gen& g) {
         const std::string s = g.random_secret("");
         return Credential{g.upper() + "_PASSWORD=" + s + "\\\"", s};
       }},
      {"a continued line",
       [](Gen& g) {
         const std::string s = g.random_secret("");
         return Credential{"mysql -u " + g.word() + " --password \\\n" + s, s};
       }},
      {"colour codes",
       [](Gen& g) {
         const std::string s = g.random_secret("");
         return Credential{"\\e[1mAPI_TOKEN\\e[0m=" + s, s};
       }},
  };
}

// Passwords as people type them into a declared slot, whatever order their parts come in: a
// symbol before random text (`*cuypH-b87c`, `#F>7,Xquw!`), digits inside a word (`ruby74ng0`),
// a word's case mixed and a number of their own after it (`pandaBriDge98`), a short word and
// a number behind a sign a variable's name could take (`@Fox73`, `$Un$37fenn3L`), and random
// letters that hold a credential's short word among their many parts (`hf_...Pw...`), random
// letters of both cases alone, and a value on the line after YAML's `|` or `>`.
std::vector<std::pair<std::string, CredentialKind>> typed_slot_kinds() {
  auto in_a_slot = [](Gen& g, const std::string& s) {
    return g.pick({"[client]\nuser = " + g.word() + "\npassword = " + s + "\nhost = 127.0.0.1",
                   "<wsse:Password>" + s + "</wsse:Password>", "\"password\": \"" + s + "\"",
                   "spring.datasource.password=" + s, g.word() + "_root_password: \"" + s + "\"",
                   "      + password = \"" + s + "\"", "export " + g.upper() + "_PASSWORD=" + s,
                   "define( '" + g.upper() + "_PASSWORD', '" + s + "' );", "password <- \"" + s + "\"",
                   "@password = \"" + s + "\""});
  };
  return {
      {"a symbol before random text",
       [in_a_slot](Gen& g) {
         // (No `-`, `<`, `$`, `%` or quote first: an option's, a tag's, a variable's or a
         // field's sign, which the other families read.)
         const std::string s = g.pick({"*", "+", "#", "@", ",", "|", "(", "!", "&", "=", ";"}) +
                               g.random_secret(g.pick({"", ".", "-", "~"}), 8).substr(0, 8 + g.below(4));
         return Credential{in_a_slot(g, s), s};
       }},
      {"digits inside a word",
       [in_a_slot](Gen& g) {
         const std::string w = g.word() + g.word();
         const std::size_t at = 2 + g.below(w.size() - 4);
         const std::string s = w.substr(0, at) + g.number(10, 99) + w.substr(at) + (g.coin() ? g.number(0, 9) : "");
         return Credential{in_a_slot(g, s), s};
       }},
      {"a word's case mixed and a number after it",
       [](Gen& g) {
         // (Unquoted after `password = `, a name in code reads the same: a variable's.)
         std::string w = g.word() + g.type() + g.word();
         w[w.size() - 2] = static_cast<char>(w[w.size() - 2] - 'a' + 'A');
         const std::string s = w + g.number(10, 99);
         return Credential{g.pick({"export " + g.upper() + "_PASSWORD=" + s, "[Service]\nEnvironment=DB_PASS=" + s,
                                   "\"password\": \"" + s + "\"", "<password>" + s + "</password>",
                                   "spring.datasource.password=" + s}),
                           s};
       }},
      {"a short word and a number behind a variable's sign",
       [](Gen& g) {
         const std::string w = g.pick({"Fox", "Fig", "Elk", "Owl", "Yew", "Ash"});
         const std::string s = g.coin() ? "@" + w + g.number(10, 2029) : "$" + w.substr(0, 2) + "$" + g.number(10, 99) + g.word() + g.number(1, 9);
         return Credential{g.pick({"define( 'DB_PASSWORD', '" + s + "' );", "\"password\": \"" + s + "\"",
                                   "<wsse:Password>" + s + "</wsse:Password>", "  basicAuthPassword: '" + s + "'"}),
                           s};
       }},
      {"random letters of both cases",
       [](Gen& g) {
         // (Without vowels, and without the `pw` a credential's name holds.)
         constexpr std::string_view kLetters = "BCDFGHJKLMNQRSTVXZbcdfghjkmnqrstvxz";
         std::string s = "Q";
         while (s.size() < 12 + g.below(5)) s += kLetters[g.below(kLetters.size())];
         s[3] = 'k';
         return Credential{g.pick({"\"password\": \"" + s + "\"", "<password>" + s + "</password>", "'password' => '" + s + "',",
                                   "spring.datasource.password=" + s, "export " + g.upper() + "_PASSWORD=" + s}),
                           s};
       }},
      {"a value on the line after YAML's block sign",
       [](Gen& g) {
         const std::string s = g.coin() ? g.random_secret("") : g.people_password();
         return Credential{g.pick({"token", "password", "client_secret"}) + ": " + g.pick({"|", ">-", "|-", ">"}) + "\n  " + s, s};
       }},
      {"random letters that hold a credential's short word",
       [](Gen& g) {
         constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
         std::string s;
         while (s.size() < 30) s += kLetters[g.below(kLetters.size())];
         s.insert(g.below(s.size()), g.pick({"Pw", "Key", "Pass", "Token"}));
         s.resize(34);
         return Credential{g.pick({"huggingface-cli login --token hf_" + s, "HF_TOKEN=hf_" + s, "\"token\": \"hf_" + s + "\""}),
                           "hf_" + s};
       }},
  };
}

std::string base64(const std::string& bytes) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

// A password a line of output or a sentence gives behind a `&` (no command is sent to the
// background so), one behind a sign code negates or points with, a `&` that ends or joins a
// password fed to a program, an application's key after `base64:`, and a user and a password in
// base64 after Basic or a mail session's AUTH PLAIN or LOGIN, whatever the base64 looks like.
std::vector<std::pair<std::string, CredentialKind>> led_and_encoded_kinds() {
  return {
      {"a password behind a `&` in a sentence",
       [](Gen& g) {
         const std::string s = "&" + g.pick({"Lunar", "otter", "ember", "Walnut", "cobalt"}) + g.number(10, 2029);
         return Credential{g.pick({"psql: error: FATAL:  password authentication failed for user \"" + g.word() + "\" (tried password " + s + ")",
                                   "LDAP bind: cn=" + g.word() + ",dc=corp,dc=example with password " + s,
                                   "The password for " + g.word() + " is " + s + " until Friday."}),
                           s};
       }},
      {"a password of people's making behind a sign code negates or points with",
       [](Gen& g) {
         const std::string s = g.pick({"!", "&", "*"}) + g.pick({"Canyon", "Lunar", "Orbit", "Walnut"}) + g.number(1950, 2029);
         return Credential{g.pick({"[options]\ndb_host = " + g.host() + "\ndb_password = " + s, g.word() + "_password = " + s}), s};
       }},
      {"a `&` that ends or joins a password fed to a program",
       [](Gen& g) {
         const std::string w = g.word(), n = g.number(10, 9999);
         const std::string s = g.pick({w + n + "&", w + "&" + g.word() + n, n + "&" + w});
         return Credential{"echo " + s + " | sudo -S systemctl restart " + g.word(), s};
       }},
      {"an application's key after `base64:`",
       [](Gen& g) {
         std::string bytes;
         for (int i = 0; i < 32; ++i) bytes += static_cast<char>(g.below(256));
         const std::string s = base64(bytes);
         return Credential{g.pick({"APP_KEY for staging base64:" + s, "APP_KEY=base64:" + s, "'key' => 'base64:" + s + "',"}),
                           s.substr(0, 43)};
       }},
      {"a user and a password in base64",
       [](Gen& g) {
         const std::string user = g.word(), password = g.people_password();
         const bool plain = g.coin();
         const std::string s = base64(plain && g.coin() ? std::string(1, '\0') + user + std::string(1, '\0') + password : user + ":" + password);
         return Credential{plain ? "C: AUTH PLAIN " + s + "\nS: 235 2.7.0 Authentication successful"
                                 : g.pick({"Authorization: Basic " + s, "curl -H 'Authorization: Basic " + s + "' https://" + g.host()}),
                           s};
       }},
  };
}

// What stands in the same slots and is no password: a name in code with a size after it, an
// address's or an id's hex in groups, a name behind a pointer's star (a function's that returns
// a pointer to a type named like a credential among them), a slice open at its end, what a
// call whose name begins as a page's or a client's does is given (`typing.TypeVar("T")`,
// `df.fillna("Unknown7x")`), a format's conversions or a Windows variable after a word
// (`libpython%d.%d.dll`, `%SYSTEMROOT%\Temp`), a macro's call on a number
// (`#define GRE_KEY __cpu_to_be16(0x2000)`), a C++ name as the linker reads it in a stack or a
// suppression (`fun:_ZN2v88internal6InvokeEv`), escaped bytes, a data source's settings, a crypt
// hash's id and salt, variables run together, a word and an address's mark, what closes a call
// after a name, a command sent to the background, the mechanisms a mail server offers, a
// negated name, a URL's query, a key's placeholder.
std::string harmless_typed(Gen& g) {
  const std::string key_type = g.pick({"EC_KEY", "HMAC_KEY", "SECRET", "TOKEN", "API_KEY", "AUTH_TOKEN"});
  std::string mangled = "_ZN";
  for (std::size_t i = 0, n = 2 + g.below(3); i < n; ++i) {
    const std::string part = g.pick({g.word(), g.type(), g.word() + g.number(1, 9), std::string("_GLOBAL__N_1")});
    mangled += std::to_string(part.size()) + part;
  }
  mangled += g.pick({"Ev", "EPKc", "Ei"});
  return g.pick({g.pick({"   fun:" + mangled, "#3 0x00007f3a" + g.number(1000, 9999) + " in " + mangled + " () from lib" + g.word() + ".so"}),key_type + " *" + key_type + "_" + g.word() + g.pick({"", "_ex", "_" + g.word()}) + "(" +
                     g.pick({"void", "const char *" + g.word(), "int " + g.word(), key_type + " *" + g.word()}) + ");",
                 g.type() + "T = typing.TypeVar(\"" + g.type() + "T\")",
                 "#define " + g.upper() + "_KEY\t\t__cpu_to_be" + g.pick({"16", "32"}) + "(0x" + g.number(10, 9999) + ")",
                 g.pick({"sprintf(buf, \"" + g.word() + "%d.%d." + g.word() + "\", a, b);",
                         "write(b\"" + g.word() + "%r\\t%r\\n\" % (" + g.word() + ", value))",
                         "\"" + g.word() + "-%s\\n" + g.word() + "=%s\\n\\n\"",
                         "path = os.path.expandvars(r'%" + g.upper() + "%\\" + g.type() + "')"}),
                 "df." + g.pick({"fillna", "fill_value", "typecast"}) + "(\"" + g.type() + g.number(1, 9) + g.word() + "\")",
                 "x = " + g.type() + "Module.type_from_name('g" + g.word() + g.number(8, 64) + "')",
                 "self._" + g.pick({"encryption_key", "auth_header_value", "secret", "token"}) + " = " +
                     g.pick({"key", "s", "raw", g.word()}) + "[" + g.pick({"", "-"}) + g.number(1, 64) + ":]","privateKey: " + g.word() + g.type() + "Key" + g.pick({"256", "384", "2048", "16"}) + ",",
                 "\"address\": \"2606:" + g.number(1000, 9999) + ":af6b:8b2c\"",
                 "SRP_user_pwd *SRP_" + g.upper() + "_get1_by_" + g.word() + "(SRP_" + g.upper() + " *vb, char *username);",
                 "&DecodingKey::from_secret(b\"\\x0" + g.number(1, 9) + "\\x0" + g.number(1, 9) + "\\x03\"),",
                 "DBI->connect(\"DBI:mysql:" + g.word() + ";mysql_use_result=" + g.number(0, 1) + "\", \"root\", \"\");",
                 "{\"" + g.word() + "\", \"$apr1$" + g.word() + g.number(1, 9) + g.word() + "$" + g.type() + g.type() + "\"},",
                 "password: $" + g.upper() + "$" + g.upper(), "$pass = '-anonymous@';",
                 "auth = str(" + g.word() + ")", "secret_keyring=None):", g.word() + " --watch &",
                 "sleep " + g.number(1, 9) + " & " + g.word() + " --once", "The server offers AUTH PLAIN LOGIN CRAM-MD5.",
                 "ok = !" + g.word() + g.type(), "APP_KEY=base64:" + std::string(43, 'A') + "=",
                 "\"password\": \"" + g.type() + g.type() + g.type() + "\"", "description: |\n  The token is rotated weekly.", "curl https://" + g.host() + "/cb?code=" + g.word() + "&state=" + g.word()});
}

// A name and its number as an issue, a standard or a host is named (`bpo-46170`, `OHCI-1394`),
// or a count and its unit (`2048-bit`): a sentence about a user that gives one means what it
// reads as; where a label or a slot says a password stands there, it is the password.
std::string numbered(Gen& g) {
  std::string w = g.word().substr(0, 2 + g.below(3)), shouted = w;
  for (char& c : shouted) c = static_cast<char>(c - 'a' + 'A');
  return g.pick({w + "-" + g.number(1000, 99999), shouted + "-" + g.number(10, 9999),
                 g.pick({"3", "8", "24", "64", "128", "2048", "4096"}) + "-" +
                     g.pick({"bit", "byte", "way", "hour", "day", "core", "node", "step"})});
}

std::string harmless_numbered(Gen& g) {
  const std::string n = numbered(g);
  return g.pick({"If a user attempts to " + g.word() + " it, see " + n + ".",
                 "When a user logs in on a " + n + " build, the " + g.word() + " step fails.",
                 "the login of a user is not kept since " + n + ".",
                 "A user who runs " + g.word() + " with " + n + " gets an error.",
                 "# if a user attempts to subclass a " + g.type() + " instance. " + n});
}

constexpr int kRounds = 80;
constexpr std::uint64_t kSeed = 777;

// Any six characters of `secret` in `kept` that the rest of `text` does not hold as often.
bool keeps_part(const std::string& kept, const std::string& secret, const std::string& text) {
  auto count = [](const std::string& in, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = in.find(part); at != std::string::npos; at = in.find(part, at + 1)) ++n;
    return n;
  };
  std::string marked = kept;
  for (std::size_t at = marked.find(kWithheld); at != std::string::npos; at = marked.find(kWithheld, at + 1))
    marked.replace(at, kWithheld.size(), std::string(kWithheld.size(), '\x01'));
  std::string rest = text;
  if (const std::size_t at = rest.find(secret); at != std::string::npos) rest.erase(at, secret.size());
  for (std::size_t i = 0; i + 6 <= secret.size(); ++i)
    if (count(marked, secret.substr(i, 6)) > count(rest, secret.substr(i, 6))) return true;
  return false;
}

TEST(JudgedKinds, HarmlessKindsAreStoredOnEveryRoad) {
  Gen g(kSeed);
  int texts = 0, failures = 0;
  for (int round = 0; round < kRounds; ++round)
    for (const auto& [kind, make] : harmless_kinds())
      for (const auto& [where, place] : places()) {
        const std::string text = place(make(g), g);
        ++texts;
        std::string road;
        if (const auto rule = refused_on_a_road(text, &road); rule && ++failures <= 2000)
          ADD_FAILURE() << kind << " in " << where << ": refused on the " << road << " road for " << *rule << "\n  " << text;
      }
  EXPECT_EQ(failures, 0) << "of " << texts << " texts";
}

// Each kind in each surrounding, `kRounds` times: every road refuses the text and every record
// withholds its secret.
void expect_refused_and_withheld(const std::vector<std::pair<std::string, CredentialKind>>& kinds, Gen& g,
                                 const std::function<bool(const std::string&)>& in = nullptr) {
  int texts = 0, failures = 0;
  for (int round = 0; round < kRounds; ++round)
    for (const auto& [kind, make] : kinds)
      for (const auto& [where, place] : places()) {
        if (in && !in(where)) continue;
        const Credential c = make(g);
        const std::string text = place(c.text, g);
        ++texts;
        std::string failed;
        for (const std::string& road : roads_storing(text)) failed += "\n  stored on the " + road + " road";
        for (const auto& [record, recorded] : records(text, g)) {
          const std::string kept = withhold(recorded);
          if (keeps_part(kept, c.secret, recorded)) failed += "\n  kept by " + record + ": " + kept;
        }
        if (!failed.empty() && ++failures <= 2000) ADD_FAILURE() << kind << " in " << where << failed << "\n  text: " << text;
      }
  EXPECT_EQ(failures, 0) << "of " << texts << " texts";
}

TEST(JudgedKinds, CredentialsAreRefusedOnEveryRoadAndWithheldByRecords) {
  Gen g(kSeed + 1);
  expect_refused_and_withheld(credential_kinds(), g);
}

// The families added one at a time, each with a draw of its own (so that adding one changes no
// other family's texts): random passwords whose symbols read as syntax, words two digits stand
// in, random folders under the root, short passwords a sentence gives with a symbol, brackets no
// code writes inside a password, passwords as people type them into a slot, passwords behind a
// `&`, pairs in base64, random text after a bracket, values quoted or bracketed after a name,
// git's password prompt answered, settings in a string a call is given, a credential said of a
// key or a file, values under a collection of credentials, a literal a template filters, labels
// given in a note's other ways and, where the text's lines are its own, a label's value on the next line,
// a login at a client's prompt and a PPP secrets line.
TEST(JudgedKinds, LaterFamiliesAreRefusedOnEveryRoadAndWithheldByRecords) {
  const std::vector<std::pair<std::uint64_t, std::vector<std::pair<std::string, CredentialKind>>>> families = {
      {kSeed + 3, symbol_random_kinds()},
      {kSeed + 4, paired_digit_kinds()},
      {kSeed + 6, random_folder_kinds()},
      {kSeed + 7, said_short_kinds()},
      {kSeed + 10, bracket_kinds()},
      {kSeed + 12, typed_slot_kinds()},
      {kSeed + 14, led_and_encoded_kinds()},
      {kSeed + 16, random_after_bracket_kinds()},
      {kSeed + 18, quoted_after_name_kinds()},
      {kSeed + 19, prompt_kinds()},
      {kSeed + 20, string_setting_kinds()},
      {kSeed + 21, said_for_kinds()},
      {kSeed + 22, collection_kinds()},
      {kSeed + 23, filtered_literal_kinds()},
      {kSeed + 24, label_kinds()},
  };
  for (const auto& [seed, kinds] : families) {
    Gen g(seed);
    expect_refused_and_withheld(kinds, g);
  }
  Gen g(kSeed + 25);
  expect_refused_and_withheld(own_line_kinds(), g, [](const std::string& where) {
    return where != "a sentence" && where != "code marks" && where != "a handoff's note" && where != "a log line";
  });
}

// A harmless text `make` draws, in each surrounding `kRounds` times: stored on every road.
void expect_stored_everywhere(const std::function<std::string(Gen&)>& make, Gen& g) {
  int failures = 0;
  for (int round = 0; round < kRounds; ++round)
    for (const auto& [where, place] : places()) {
      const std::string text = place(make(g), g);
      if (const auto rule = refused_on_a_road(text); rule && ++failures <= 200)
        ADD_FAILURE() << "refused in " << where << " for " << *rule << "\n  " << text;
    }
}

// Words that name a credential in some spellings and not in others, each with the harmless
// texts of the other spellings: `pat` names a token in capitals and a pattern in small letters,
// Spanish `clave` a password but not a table's key.
TEST(JudgedKinds, WordsThatNameACredentialInSomeSpellingsOnly) {
  const std::vector<std::tuple<std::uint64_t, std::vector<std::pair<std::string, CredentialKind>>, std::function<std::string(Gen&)>>>
      words = {{kSeed + 11, pat_kinds(), harmless_pat}, {kSeed + 8, clave_kinds(), harmless_clave}};
  for (const auto& [seed, kinds, harmless] : words) {
    Gen g(seed);
    expect_refused_and_withheld(kinds, g);
    expect_stored_everywhere(harmless, g);
  }
}

TEST(JudgedKinds, NumberedNamesAreStoredInSentencesAndRefusedAsPasswords) {
  Gen g(kSeed + 15);
  expect_stored_everywhere(harmless_numbered, g);
  // (After a label or in a slot, a word of three letters or more and a number of four digits:
  // a shorter one reads as a name there too, `za-67629`, `3-node`.)
  int failures = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string n = g.pick({g.word().substr(0, 3 + g.below(2)) + "-" + g.number(1000, 99999),
                                  g.pick({"2048", "4096", "1024"}) + "-" + g.pick({"bit", "byte", "core", "node"})});
    for (const std::string& text : {"The password is " + n + ".", "DB_PASSWORD=" + n, "password: " + n}) {
      std::string failed;
      for (const std::string& road : roads_storing(text)) failed += "\n  stored on the " + road + " road";
      if (keeps_part(withhold(text), n, text)) failed += "\n  kept by a record";
      if (!failed.empty() && ++failures <= 200) ADD_FAILURE() << failed << "\n  text: " << text;
    }
  }
}

TEST(JudgedKinds, WhatSharesATypedPasswordsShapeInItsSlotIsStored) {
  Gen g(kSeed + 13);
  expect_stored_everywhere(harmless_typed, g);
}

// A one-time password's seed in base32's capitals alone (no digit drawn) is refused where a
// credential's name gives it, and words run together in capitals there are stored. Both are told
// by the pairs of letters words seldom hold, so each is a rate: a seed's letters are random and
// some read as words do (about one in ten of sixteen letters, one in twenty of thirty-two, is
// stored), and words run together now and then meet in such pairs (one in a few hundred).
TEST(JudgedKinds, SeedsInCapitalsAloneAreRefusedAndWordsInCapitalsStored) {
  Gen g(kSeed + 9);
  constexpr std::string_view kCapitals = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const std::vector<std::string> words = {"CONNECTION", "TIMEOUT", "VALUE", "CLIENT", "CREDENTIALS", "FLOW", "DEFAULT",
                                          "STRENGTH", "CHECK", "PROXY", "HOST", "NAME", "SHARED", "ACCOUNT", "RECOVERY"};
  auto in_a_slot = [&](const std::string& v) {
    return g.pick({"ADMIN_TOTP_SECRET=" + v, "totp_secret: " + v, "\"otp_secret\": \"" + v + "\"", "The 2FA secret is " + v,
                   "<secret>" + v + "</secret>"});
  };
  int seeds = 0, refused = 0, stored_words = 0, texts = 0;
  for (int round = 0; round < kRounds; ++round)
    for (const auto& [where, place] : places()) {
      std::string seed;
      for (std::size_t i = 0, n = g.coin() ? 16 : 32; i < n; ++i) seed += kCapitals[g.below(kCapitals.size())];
      const std::string text = place(in_a_slot(seed), g);
      ++seeds;
      if (roads_storing(text).empty() && !keeps_part(withhold(text), seed, text)) ++refused;
      std::string joined;
      while (joined.size() < 16) joined += g.pick(words);
      const std::string harmless = place(in_a_slot(joined), g);
      ++texts;
      if (const auto rule = refused_on_a_road(harmless); !rule) ++stored_words;
    }
  EXPECT_GE(refused * 100, seeds * 88) << refused << " of " << seeds << " seeds refused and withheld";
  EXPECT_GE(stored_words * 100, texts * 99) << stored_words << " of " << texts << " words in capitals stored";
}

// A generator's short password of small letters, its digits at its ends (`56wdsljl`), in a slot:
// refused where its letters hold pairs words seldom do, as about half of such draws do (a word
// and a digit after it is a password people make, refused before); a number and a word or a
// version in the same slots (`20upstream`, `22beta05`) is stored.
TEST(JudgedKinds, ShortRandomPasswordsInSmallLettersAreRefusedInASlotAndNumberedWordsStored) {
  Gen g(kSeed + 17);
  constexpr std::string_view kLower = "abcdefghijkmnopqrstuvwxyz", kDigits = "0123456789";
  const std::vector<std::string> words = {"upstream", "ubuntu", "beta", "debian", "elapsed", "request", "playback",
                                          "searches", "release", "stable", "build", "patch", "update", "client"};
  auto in_a_slot = [&](const std::string& v) {
    return g.pick({"DB_PASSWORD=" + v, "password: " + v, "\"password\": \"" + v + "\"", "<password>" + v + "</password>",
                   "[client]\npassword = " + v});
  };
  int drawn = 0, refused = 0, stored_words = 0, texts = 0;
  for (int round = 0; round < kRounds; ++round)
    for (const auto& [where, place] : places()) {
      std::string pw;
      for (std::size_t i = 0, n = 1 + g.below(3); i < n; ++i) pw += kDigits[g.below(kDigits.size())];
      for (std::size_t i = 0, n = 5 + g.below(4); i < n; ++i) pw += kLower[g.below(kLower.size())];
      if (g.coin()) pw += kDigits[g.below(kDigits.size())];
      const std::string text = place(in_a_slot(pw), g);
      ++drawn;
      if (roads_storing(text).empty() && !keeps_part(withhold(text), pw, text)) ++refused;
      // (One digit before a long word is a letter written so, `1elapsed`: a password's, refused before.)
      const std::string numbered = g.coin() ? g.number(10, 40) + g.pick(words) : g.number(1, 40) + g.pick({"beta", "alpha", "rc"}) + g.number(10, 99);
      ++texts;
      const std::string harmless = place(in_a_slot(numbered), g);
      if (const auto rule = refused_on_a_road(harmless); !rule)
        ++stored_words;
      else if (texts - stored_words <= 5)
        ADD_FAILURE() << "refused for " << *rule << ": " << harmless;
    }
  EXPECT_GE(refused * 100, drawn * 42) << refused << " of " << drawn << " short passwords refused and withheld";
  EXPECT_EQ(stored_words, texts) << stored_words << " of " << texts << " numbered words stored";
}

// A directive alone on its line (or behind a comment's mark) is given the rest of the line: a
// shell operator inside its password's word is the password's. (Inside a sentence, a shell
// operator ends an unquoted password, as the README says.)
TEST(JudgedKinds, ADirectiveAloneOnItsLineIsGivenTheWholeLine) {
  Gen g(kSeed + 5);
  int texts = 0, failures = 0;
  for (int round = 0; round < kRounds * 4; ++round) {
    std::string s = g.random_secret("", 10);
    s.insert(2 + g.below(s.size() - 4), g.pick({"&", "&&", "|", ";"}));
    const std::string line = g.pick({"", "# ", "// ", "/// "}) + g.pick({"requirepass ", "rootpw ", "bindpw "}) + s;
    for (const std::string& text : {line, "def " + g.word() + "():\n    " + line + "\n    return None", "[redis]\n" + line + "\n"}) {
      ++texts;
      std::string failed;
      for (const std::string& road : roads_storing(text)) failed += "\n  stored on the " + road + " road";
      const std::string kept = withhold(text);
      if (keeps_part(kept, s, text)) failed += "\n  kept by a record: " + kept;
      if (!failed.empty() && ++failures <= 200) ADD_FAILURE() << failed << "\n  text: " << text;
    }
  }
  EXPECT_EQ(failures, 0) << "of " << texts << " texts";
}

// Every reading covers the whole text: a credential after a JSON member (and the same member
// after it) is refused and withheld as it is alone.
TEST(JudgedKinds, CredentialsBesideJsonAreFoundByEveryReading) {
  Gen g(kSeed + 2);
  int texts = 0, failures = 0;
  for (int round = 0; round < kRounds * 4; ++round)
    for (const auto& [kind, make] : after_json_kinds()) {
      const Credential c = make(g);
      const std::string member = g.coin() ? "{\"" + g.word() + "\": \"" + g.word() + "\"}" : "[\"" + g.word() + "\", " + g.number(1, 99) + "]";
      for (const std::string& text : {c.text, member + " " + c.text, member + "\n" + c.text + "\n" + member}) {
        ++texts;
        std::string failed;
        for (const std::string& road : roads_storing(text)) failed += "\n  stored on the " + road + " road";
        const std::string kept = withhold(text);
        if (keeps_part(kept, c.secret, text)) failed += "\n  kept by a record: " + kept;
        if (!failed.empty() && ++failures <= 2000) ADD_FAILURE() << kind << failed << "\n  text: " << text;
      }
    }
  EXPECT_EQ(failures, 0) << "of " << texts << " texts";
}

}  // namespace
}  // namespace judged_kinds_test
