#include "app/guard/record_shapes.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_set>

#include <re2/re2.h>

#include "app/guard/ascii.hpp"
#include "app/guard/classes.hpp"
#include "app/guard/secrets.hpp"
#include "app/guard/value_shape.hpp"

namespace lorimet::guard::record_shapes {
namespace {

using classes::Class;

// ---- The data the shapes are built from. ----

// Words that make a name a credential's, in any case, whatever stands before them in the name
// (`PGPASSWORD`, `npmAuthToken`, `REDISCLI_AUTH`, `--dest-creds`): password, passwd,
// passphrase, secret, token, credential(s), creds, pwd, auth. A word counts only where the name's
// next part begins after it (an end, `-`, `_`, `.`, a digit or, after a lower-case letter, a
// capital), so `--tokenizer`, `--max-tokens`, `AUTHOR` and `secretary` are not credentials' names.
constexpr std::array kWords = {"password", "passwd", "passphrase", "secret", "token", "credentials",
                               "credential", "creds", "pwd", "auth",
                               // the same in other languages, as names in configurations are written
                               // (`passwort=`, `DB_SENHA`, `mot_de_passe`, `api_jeton`, `clave:`)
                               "passwort", "kennwort", "wachtwoord", "passord", "adgangskode", "losenord",
                               "salasana", "contrasena", "senha", "haslo", "heslo", "jelszo", "sifre", "parola",
                               "parol", "motdepasse", "passe", "geheim", "geheimnis", "segreto", "secreto", "sekret",
                               "hemlig", "jeton", "clave",
                               // abbreviations configurations name a credential by (`ldap_default_authtok`,
                               // `psk`, `wpa_psk`, `passcode`); not `privkey`, which names a key's file
                               "authtok", "psk", "passcode"};
// Words that make `key` a credential's: `API_KEY`, `apiKey`, `x-api-key`, `accessKey`,
// `Ocp-Apim-Subscription-Key`.
constexpr std::array kKeyQualifiers = {
    "api",        "access",     "secret", "private", "account", "license", "master", "sdk",
    "signing",    "subscription", "encryption", "decryption", "app", "admin", "service",
    "server",     "shared",     "write",  "deploy",  "client",  "sas",     "storage",
    "session",    "hmac",       "jwt",    "webhook", "root",    "ssh"};
// `pass` counts as a part of its own (`REDIS_PASS`, `--pass`, `dbPass`) or, in an option's name,
// at its end (`-storepass`, `-keypass`), never inside a longer word (`--passthrough`, `bypass`).
constexpr std::string_view kPass = "pass";
// `pw` counts as the last part of a name (`input_pw`, `DB_PW`, `ownerPw`, `-pw`), never inside a
// word (`pwsh`, `hashpw`), before another part (`pw_uid`) or in a random run (`...cjpwYXNz...`);
// so does `pat`, a personal access token (`AIRTABLE_PAT`, `GITHUB_PAT`, `githubPat`), but in
// capitals or capitalised only: in small letters it is a pattern's name in code (`line_pat =
// re.compile(...)`).
constexpr std::array kLastWords = {"pw", "pat"};
// A name whose last part says where or what kind the credential is names no credential itself
// (`--password-stdin`, `PASSWORD_FILE`, `credential.helper`, `--auth-type`); one whose first part
// makes it a switch takes no value (`--no-auth`, `--ask-become-pass`).
constexpr std::array kNotTheCredential = {"stdin",  "file",    "path",     "dir",      "fd",
                                          "env",    "helper",  "url",      "uri",      "name",
                                          "type",   "mode",
                                          // words that end in pass and are no password
                                          "bypass", "compass", "encompass", "surpass", "overpass",
                                          "underpass", "trespass",
                                          // and in clave, and are no key
                                          "enclave", "conclave", "autoclave", "mrenclave"};
// A name whose last part says it measures or sets how the credential is made, checked or kept
// names a setting, not the credential (`PASSWORD_MIN_LENGTH`, `TOKEN_EXPIRY`, `--token-ttl`,
// `password_hash_algorithm`, `--auth-method`), and so does one whose last part names who or
// where (`--auth-user`, `AUTH_HOST`).
constexpr std::array kSettingOf = {
    "length",   "len",      "minlength", "maxlength", "min",      "max",      "size",     "ttl",
    "timeout",  "expiry",   "expires",   "expire",    "expiration", "lifetime", "age",    "duration",
    "interval", "period",   "time",      "count",     "limit",    "retries",  "attempts", "tries",
    "rounds",   "iterations", "cost",    "bits",      "algorithm", "algo",    "alg",      "method",
    "methods",  "policy",   "version",   "format",    "scheme",   "strategy", "provider", "backend",
    "level",    "port",     "header",    "prefix",    "suffix",   "enabled",  "required", "complexity",
    "strength", "history",  "user",      "username",  "email",    "host",     "hostname", "endpoint",
    "region",   "issuer",   "audience",  "scope",     "scopes",   "kind",     "label",
    // what names a credential kept elsewhere, or how it is hashed or kept
    "id",       "ids",      "arn",       "hasher",    "store",    "signingkey", "fingerprint", "keyid",
    "cache",    "manager",  "service",   "client",    "provider", "ref",  "refs",     "reference"};
constexpr std::array kSwitches = {"no",     "skip",   "without", "disable", "disabled", "enable", "enabled", "allow",
                                  "require", "force", "ignore",  "ask",     "prompt",   "keep",   "forget",  "remove",
                                  "clear",  "check",  "expire",  "lock"};
// A name whose first part is an action on the credential names what the action takes (`--export-secret-keys
// KEYID`, `--list-secrets`), and one that says the credential exists already names where it is
// kept (`existingSecret=shop-db`): a value there counts only where it reads as random.
constexpr std::array kActions = {"existing", "export", "list", "delete", "show", "print", "generate", "gen"};
// What a name that marks a secret holds, in lower case, one at least: a shape that reads such
// names is looked for only in a text that holds one.
constexpr std::string_view kNeedles[] = {"pass", "pw", "secret", "token", "cred", "auth", "key", "wort", "woord",
                                         "kode", "losen", "salasana", "contrase", "senha", "haslo", "heslo", "jelszo",
                                         "sifre", "parol", "geheim", "segreto", "sekret", "hemlig", "jeton", "clave", "psk", "pat"};
// A name whose last part names a program (`GIT_ASKPASS`, `SSH_AUTH_SOCK`, `--password-command`)
// keeps a path or a program's name given to it.
constexpr std::array kProgram = {"askpass", "command", "cmd",    "program", "prog", "exe",  "executable",
                                 "bin",     "binary",  "script", "agent",   "sock", "socket"};

// How a tool takes the password its option names.
enum class Takes {
  Attached,         // -pV
  AttachedOrBlank,  // -aV, -a V, -a=V
  Blank,            // -k V
  Clustered,        // a letter among single-letter flags, the value attached or after a blank
  AfterPercent,     // -U user%V
};

// Tools whose password options' names say nothing, where a command's words cannot tell (a
// password given with no user named, an option letter no other tool uses for one): one row a
// family, named by a pattern that takes the family's other tools too. The option may stand
// behind the tool's other options, anywhere in the one command. What a command that names a
// user, logs in or opens an archive gives a password option is found whatever the tool is called
// (app/guard/context_rules.hpp): these rows are a fallback behind that rule.
struct ToolOption {
  std::string_view tools;
  std::string_view option;
  Takes takes;
};
constexpr ToolOption kToolOptions[] = {
    // MySQL and MariaDB clients: -p alone asks for the password, so only an attached one counts.
    {"mysql[A-Za-z0-9_-]*|mycli|mariadb[A-Za-z0-9_-]*", "-p", Takes::Attached},
    {"(?:redis|valkey|keydb|memtier)[A-Za-z0-9_-]*", "-a", Takes::AttachedOrBlank},
    {"http|https|httpie", "-a", Takes::AttachedOrBlank},  // HTTPie's user:password
    {"snmp[a-z]+", "-A|-X|-c", Takes::AttachedOrBlank},
    // Registries and clouds: `<tool> login -p V`, a password however plain.
    {"(?:docker|podman|buildah|skopeo|nerdctl|oras|az|cf|oc|helm[\\t ]+registry|crane[\\t ]+auth|"
     "regctl[\\t ]+registry)[\\t ]+login",
     "-p", Takes::AttachedOrBlank},
    // Archivers.
    {"zip|zipcloak|unzip|funzip", "P", Takes::Clustered},
    {"7z[a-z]*|rar|unrar", "-p|-hp", Takes::Attached},
    // Keys and certificates.
    {"openssl", "-k|-K", Takes::Blank},
    {"pk12util", "-W|-K", Takes::Blank},
    {"signtool|signtool\\.exe", "/p", Takes::Blank},
    {"ssh-keygen", "[NP]", Takes::Clustered},
    {"keytool|jarsigner", "-new", Takes::Blank},
    {"useradd|usermod", "-p", Takes::Blank},
    // Directories and file shares.
    {"ldap[a-z]+", "w", Takes::Clustered},
    {"ldappasswd", "[as]", Takes::Clustered},
    {"smb[a-z]+|rpcclient|net|wbinfo|winexe|mount\\.cifs|samba-tool", "-U|--user|--username|-a|--authenticate",
     Takes::AfterPercent},
    // Remote shells and desktops.
    {"plink|pscp|psftp|putty|kitty", "-pw", Takes::Blank},
    {"xfreerdp|xfreerdp3|wlfreerdp|sdl-freerdp", "/p:", Takes::Attached},
};

// Prefixes that say a token is one, with the least length of what follows them. What no prefix
// names is found by its look (looks_like_token) where it is random enough.
struct TokenPrefix {
  std::string_view prefix;  // a pattern
  std::string_view body;    // a character class
  int least;
};
constexpr std::string_view kTokenChars = "[A-Za-z0-9_-]";
constexpr TokenPrefix kTokenPrefixes[] = {
    {"hf_", "[A-Za-z0-9]", 30},  // Hugging Face
    {"api_org_", "[A-Za-z0-9]", 30},
    {"hv[sbr]\\.", kTokenChars, 20},  // Vault
    {"gl(?:sa|c)_", kTokenChars, 20},  // Grafana
    {"gl(?:dt|rt|ptt|ft|soat|cbt|oas)-", kTokenChars, 20},  // GitLab
    {"GR1348941", kTokenChars, 20},
    {"PMAK-", kTokenChars, 20},  // Postman
    {"NRAK-", "[A-Z0-9]", 20},  // New Relic
    {"sntry[su]_", "[A-Za-z0-9_=+/-]", 20},  // Sentry
    {"lin_api_", "[A-Za-z0-9]", 20},  // Linear
    {"xapp-", kTokenChars, 20},  // Slack apps
    {"xox[ace]-", kTokenChars, 10},
    {"whsec_", "[A-Za-z0-9+/=]", 20},  // webhook signing secrets
    {"[rs]k_test_", "[A-Za-z0-9]", 16},  // Stripe's test keys (live ones are a rule)
    {"do[opr]_v1_", "[a-f0-9]", 32},  // DigitalOcean
    {"shp(?:at|ss|ca|pa)_", "[a-fA-F0-9]", 32},  // Shopify
    {"dapi", "[a-f0-9]", 32},  // Databricks
    {"pat[A-Za-z0-9]{14}\\.", "[a-f0-9]", 64},  // Airtable
    {"pul-", "[a-f0-9]", 40},  // Pulumi
    {"figd_", kTokenChars, 20},  // Figma
    {"gsk_", "[A-Za-z0-9]", 20},
    {"r8_", "[A-Za-z0-9]", 20},
    {"pplx-", "[A-Za-z0-9]", 20},
    {"xai-", "[A-Za-z0-9]", 20},
    {"nvapi-", kTokenChars, 20},
    {"dckr_pat_", kTokenChars, 20},  // Docker Hub
    {"AT(?:BB|ATT|CTT)", "[A-Za-z0-9_=-]", 24},  // Atlassian
    {"ya29\\.", "[A-Za-z0-9_.-]", 20},  // Google OAuth access tokens
    {"GOCSPX-", kTokenChars, 20},
    {"xkeysib-", kTokenChars, 20},  // Brevo
    {"sq0(?:atp|csp)-", kTokenChars, 20},  // Square
    {"dp\\.(?:st|pt|sa|ct|scim|audit)\\.", kTokenChars, 20},  // Doppler
    {"sgp_", kTokenChars, 20},  // Sourcegraph
    {"tskey-", kTokenChars, 20},  // Tailscale
    {"tvly-", kTokenChars, 20},
    {"ops_", "[A-Za-z0-9_.=-]", 20},  // 1Password service accounts
    {"ntn_", "[A-Za-z0-9]", 20},  // Notion
    {"secret_", "[A-Za-z0-9]", 40},
    {"dt0c01\\.", "[A-Za-z0-9.]", 20},  // Dynatrace
    {"pscale_(?:tkn|pw|oauth)_", kTokenChars, 20},  // PlanetScale
    {"rubygems_", "[a-f0-9]", 40},
    {"oy2", "[a-z0-9]", 40},  // NuGet
    {"AGE-SECRET-KEY-1", "[A-Z0-9]", 40},
    {"key-", "[a-f0-9]", 32},  // Mailgun
    {"SK", "[0-9a-fA-F]", 32},  // Twilio API keys
    {"SG\\.", "[A-Za-z0-9_-]{16,}\\.[A-Za-z0-9_-]", 16},  // SendGrid
    {"1//0", kTokenChars, 40},  // Google OAuth refresh tokens
    {"django-insecure-", "[a-z0-9!@#$%^&*()=+_-]", 40},  // a Django project's generated secret key
    {"[0-9]{8,10}:AA", kTokenChars, 33},  // Telegram bots
    {"AAAA[A-Za-z0-9_-]{7}:APA91b", kTokenChars, 100},  // Firebase Cloud Messaging server keys
    {"[0-9a-f]{32}-us", "[0-9]", 1},  // Mailchimp
};

// Webhook addresses whose path is the secret: everything after the part that names the service.
constexpr std::string_view kWebhooks[] = {
    R"re(hooks\.slack\.com/(?:services|workflows|triggers)/([A-Za-z0-9_/-]+))re",
    R"re(discord(?:app)?\.com/api/webhooks/[0-9]+/([A-Za-z0-9_-]+))re",
    R"re(\.webhook\.office\.com/webhookb2/([^\t\n\x0B\f\r '"`<>\[]+))re",
    R"re(outlook\.office(?:365)?\.com/webhook/([^\t\n\x0B\f\r '"`<>\[]+))re",
};

// ---- Reading a name. ----

constexpr std::string_view kNameChars = "[A-Za-z0-9_.-]";

using ascii::is_digit;
using ascii::is_name_char;
using ascii::is_lower;
using ascii::is_upper;

// The first and last parts of a name in lower case: split at `-`, `_`, `.` and where a capital
// follows a lower-case letter or a digit. A part longer than any word the lists hold is left
// empty (no list word equals it), so nothing is allocated for a name.
struct EndParts {
  std::array<char, 24> first_buffer{}, last_buffer{};
  std::string_view first, last;
};

EndParts end_parts(std::string_view name) {
  EndParts out;
  auto separator = [](char c) { return c == '-' || c == '_' || c == '.'; };
  while (!name.empty() && separator(name.front())) name.remove_prefix(1);
  while (!name.empty() && separator(name.back())) name.remove_suffix(1);
  if (name.empty()) return out;
  auto begins_part = [&](std::size_t i) {
    return !separator(name[i]) &&
           (separator(name[i - 1]) || (is_upper(name[i]) && (is_lower(name[i - 1]) || is_digit(name[i - 1]))));
  };
  std::size_t first_end = 1;
  while (first_end < name.size() && !separator(name[first_end]) && !begins_part(first_end)) ++first_end;
  std::size_t last_start = name.size() - 1;
  while (last_start > 0 && !begins_part(last_start)) --last_start;
  auto lowered = [](std::string_view part, std::array<char, 24>& buffer) {
    if (part.size() > buffer.size()) return std::string_view();
    for (std::size_t i = 0; i < part.size(); ++i) buffer[i] = ascii::lower(part[i]);
    return std::string_view(buffer.data(), part.size());
  };
  out.first = lowered(name.substr(0, first_end), out.first_buffer);
  out.last = lowered(name.substr(last_start), out.last_buffer);
  return out;
}

// The name a value is given to in a shape's match: the run of name characters that ends where
// the match's separator (blanks, quotes, `=`, `:`) before the value begins.
std::string_view name_before(std::string_view whole, std::string_view value) {
  std::string_view before = whole.substr(0, static_cast<std::size_t>(value.data() - whole.data()));
  while (!before.empty() && !is_name_char(before.back())) before.remove_suffix(1);
  std::size_t start = before.size();
  while (start > 0 && is_name_char(before[start - 1])) --start;
  return before.substr(start);
}

// Whether the text before `at`, on its line, leaves a call's parenthesis open (`f(a, password=x`):
// a name and its value there are a call's argument. Looked for a little way back only. A name
// inside a string the call is given is the string's, not the call's (`sql.Open("postgres",
// "user=app password=V dbname=shop")`: a connection's settings, not code).
bool inside_a_call(std::string_view text, std::size_t at) {
  int depth = 0;
  bool in_double = false, in_single = false;
  for (std::size_t i = at, steps = 0; i > 0 && steps < 256; --i, ++steps) {
    const char c = text[i - 1];
    if (c == '\n') return false;
    const bool escaped = i >= 2 && text[i - 2] == '\\';
    if (c == '"' && !escaped && !in_single) in_double = !in_double;
    if (c == '\'' && !escaped && !in_double) in_single = !in_single;
    if (in_double || in_single) continue;
    if (c == ')') ++depth;
    if (c == '(' && depth-- == 0) return i >= 2 && (is_name_char(text[i - 2]) && text[i - 2] != '-');
  }
  return false;
}

// Whether a name and the value given to it stand in code rather than in a configuration or on a
// command line: a comparison (`if token == x`), a variable with a sigil given a value (`$pw =
// ...`), an assignment with blanks around its `=` or a call's argument (`f(a, password=x)`). A
// pair of a connection string (`Server=h;User ID=bob;Password=V;`) is none.
bool in_code(std::string_view text, std::string_view name, std::string_view value) {
  const auto name_at = static_cast<std::size_t>(name.data() - text.data());
  if (name_at > 0 && text[name_at - 1] == ';') return false;
  const std::size_t name_end = name_at + name.size();
  const auto value_at = static_cast<std::size_t>(value.data() - text.data());
  const std::string_view between = name_end <= value_at ? text.substr(name_end, value_at - name_end) : std::string_view();
  if (between.find("==") != std::string_view::npos || between.find("!=") != std::string_view::npos) return true;
  const bool spaced = between.find_first_of(" \t") != std::string_view::npos;
  const bool assigned = between.find('=') != std::string_view::npos;
  return assigned && (spaced || inside_a_call(text, name_at) || (name_at > 0 && text[name_at - 1] == '$'));
}

// Where an unquoted value in code ends: its statement's end (a `;` or a `,` a blank follows, or a
// closing bracket outside the brackets it opens, the line's end, a comment), so that the judge reads the whole
// expression (`pw + c`, `auth or default_auth`, `base64.b64decode(row['password'])`). Looked for
// a little way on only.
std::string_view expression_at(std::string_view text, std::size_t at) {
  // Whether a bracket opened before the value on its line (a little way back) is still open
  // (`f(password=x).y`): a closing one after the value then closes it.
  std::size_t line = at;
  while (line > 0 && at - line < 256 && text[line - 1] != '\n') --line;
  int opened = 0;
  for (std::size_t i = line; i < at; ++i) {
    opened += ascii::in("([{", text[i]) ? 1 : 0;
    opened -= ascii::in(")]}", text[i]) && opened > 0 ? 1 : 0;
  }
  int depth = 0;
  std::size_t end = at;
  for (; end < text.size() && end < at + 256; ++end) {
    const char c = text[end];
    if (c == '\n' || c == '\r') break;
    if (c == '"' || c == '\'' || c == '`') {
      const std::size_t close = text.find(c, end + 1);
      if (close == std::string_view::npos || text.substr(end, close - end).find('\n') != std::string_view::npos) break;
      end = close;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') ++depth;
    // (A bracket the word goes on after is a password's: `password = 1Ox)GG4o_IC`; so is one a `.`
    // and the word follow where no bracket is open, `password = U3v).62x9CLUCj`.)
    const bool inside_word = end + 1 < text.size() &&
                             (ascii::is_alnum(text[end + 1]) || ascii::in("_=@!#$%^*~?&<>{[(", text[end + 1]) ||
                              (opened == 0 && text[end + 1] == '.' && end + 2 < text.size() && ascii::is_alnum(text[end + 2])));
    if ((c == ')' || c == ']' || c == '}') && depth-- == 0 && !inside_word) break;
    depth = std::max(depth, 0);
    // (As a `;` or a `,` the word goes on after, with no blank: `password = O,^1gW0wdz`.)
    const bool word_goes_on = end + 1 < text.size() && !ascii::in(" \t\r\n\"'`", text[end + 1]);
    if (depth == 0 && (c == ';' || c == ',') && !word_goes_on) break;
    if ((c == '#' || (c == '/' && end + 1 < text.size() && text[end + 1] == '/')) && end > at && (text[end - 1] == ' ' || text[end - 1] == '\t'))
      break;
  }
  std::string_view out = text.substr(at, end - at);
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.remove_suffix(1);
  return out;
}

// Whether the second word of what follows a name's `=` in code is a sentence's rather than an
// operator's or a keyword's: a word of letters alone that no language joins an expression with
// (`V still holds`, not `a or b`, `x if y else z`, `f(a, b)`).
bool prose_after(std::string_view expression) {
  const std::size_t blank = expression.find_first_of(" \t");
  if (blank == std::string_view::npos) return false;
  std::string_view rest = expression.substr(blank);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  const std::string_view word = rest.substr(0, rest.find_first_of(" \t"));
  if (word.size() < 2 || !std::all_of(word.begin(), word.end(), ascii::is_letter)) return false;
  return !ascii::one_of(word, {"and", "or", "not", "if", "else", "in", "is", "for", "as", "then", "unless", "when", "rescue",
                               "instanceof", "typeof", "new", "await", "of", "with", "from", "where", "match", "case", "do",
                               "ensure", "orelse", "andalso", "xor", "mod", "div", "let", "fn", "func", "function", "lambda"});
}

// The string literals joined to a quoted value by `+` (`'pw' + 'V'`): the value and those
// literals, as one.
std::string_view joined_literals(std::string_view text, std::string_view value) {
  const auto at = static_cast<std::size_t>(value.data() - text.data());
  std::size_t end = at + value.size();
  for (;;) {
    std::size_t k = end;
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
    if (k >= text.size() || text[k] != '+') break;
    ++k;
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
    if (k >= text.size() || (text[k] != '\'' && text[k] != '"')) break;
    const std::size_t close = text.find(text[k], k + 1);
    if (close == std::string_view::npos || text.substr(k, close - k).find('\n') != std::string_view::npos) break;
    end = close + 1;
  }
  return text.substr(at, end - at);
}

// Whether a name's last part says it names a setting of a credential, or who or where it is
// for, rather than the credential itself.
bool names_setting_part(std::string_view last) {
  static const std::unordered_set<std::string_view> parts = [] {
    std::unordered_set<std::string_view> out;
    for (const char* part : kNotTheCredential) out.insert(part);
    for (const char* part : kSettingOf) out.insert(part);
    return out;
  }();
  return parts.contains(last);
}

bool names_setting(std::string_view name) { return names_setting_part(end_parts(name).last); }

// Where a value given to a name that marks a secret stands, read from the text around it: no
// candidate where no value is given yet (Go's `:=`, `NAME= word` as a shell reads it, a comment
// after the name and blanks, a shell's `${TOKEN:?x}`, a short option with its value attached
// before the word: `-pPASSWORD shop`), nor where the name says no credential stands there; a
// literal joined to a string that names the credential (`"token=" + 'V'`) or behind a string's
// prefix (`r'V'`, `b"V"`) is the value; in code, an unquoted value is read to its statement's
// end, and literals joined by `+` are one value.
std::optional<Candidate> named_where(std::string_view text, std::string_view whole, std::string_view value) {
  using judge::Place;
  // (A password may begin with `=` where a blank or an element's tag stands before it and a
  // character of its own after it: `password = =X5dqR.Yj5`, `<Password>=U9x965</Password>`.)
  if (value.starts_with('=')) {
    const auto at = static_cast<std::size_t>(value.data() - text.data());
    const char before = at > 0 ? text[at - 1] : '\0';
    const bool own = value.size() > 2 && !ascii::is_blank(value[1]) && value[1] != '=' &&
                     (before == ' ' || before == '\t' || (before == '>' && whole.starts_with('<')));
    if (!own) return std::nullopt;
  }
  const std::string_view name = name_before(whole, value);
  const std::string_view between = whole.substr(0, static_cast<std::size_t>(value.data() - whole.data()));
  const auto value_start = static_cast<std::size_t>(value.data() - text.data());
  if (!value.empty() && (value.front() == '"' || value.front() == '\'') && !name.empty()) {
    // The name stands inside a string and the value's quote closes it (`print("token=" + x)`).
    // Looked for a little way back on the name's line only.
    const auto name_at = static_cast<std::size_t>(name.data() - text.data());
    std::string_view before = text.substr(name_at - std::min<std::size_t>(name_at, 256), std::min<std::size_t>(name_at, 256));
    if (const std::size_t newline = before.rfind('\n'); newline != std::string_view::npos) before.remove_prefix(newline + 1);
    const bool closes = std::count(before.begin(), before.end(), value.front()) % 2 == 1 &&
                        between.find(value.front()) == std::string_view::npos;
    if (closes) {
      // What is joined to the string after it is the value, where it is a literal (`"token=" + 'V'`).
      std::string_view after = text.substr(value_start + 1, 128);
      after = after.substr(0, after.find('\n'));
      const std::size_t open = after.find_first_of("'\"");
      if (open == std::string_view::npos || after.substr(0, open).find_first_not_of(" \t+") != std::string_view::npos ||
          after.substr(0, open).find('+') == std::string_view::npos)
        return std::nullopt;
      const std::size_t close = after.find(after[open], open + 1);
      if (close == std::string_view::npos) return std::nullopt;
      return Candidate{after.substr(open + 1, close - open - 1), Place::Argument};
    }
  }
  {
    // A string's prefix (`token_end = r'(?=...)'`, `key = b"..."`): the literal after it is the
    // value.
    const std::size_t value_end = value_start + value.size();
    if (value.size() <= 2 && ascii::one_of_lowered(value, {"r", "b", "f", "u", "rb", "br", "fr", "rf"}) &&
        value_end < text.size() && (text[value_end] == '"' || text[value_end] == '\'')) {
      const char quote = text[value_end];
      std::size_t start = value_end;
      while (start < text.size() && start < value_end + 3 && text[start] == quote) ++start;
      const std::string_view rest = text.substr(start, 256);
      const std::string_view lit = rest.substr(0, rest.find(quote));
      if (lit.find('\n') != std::string_view::npos) return std::nullopt;
      return Candidate{lit, Place::Argument};
    }
  }
  // A short option with its value attached (`-pPASSWORD shop`): the word after it is no value of
  // it.
  {
    std::string_view option = name;
    if (option.starts_with("-") && !option.starts_with("--")) {
      option.remove_prefix(1);
      if (option.size() >= 3 && ascii::is_lower(option[0]) &&
          (std::all_of(option.begin() + 1, option.end(), [](char c) { return is_upper(c) || is_digit(c) || c == '_'; }) ||
           value_shape::placeholder(option.substr(1))))
        return std::nullopt;
    }
  }
  // `NAME= word`: the name given nothing, as a shell reads it, and a word after it
  // (`--root-password= accepts the password`).
  if (!name.empty()) {
    const std::string_view joint = between.substr(static_cast<std::size_t>(name.data() + name.size() - whole.data()));
    if (joint.size() >= 2 && joint.front() == '=' && joint.find_first_not_of(" \t", 1) == std::string_view::npos) return std::nullopt;
  }
  // A comment after the name and blanks: no value was given (`API_TOKEN=   # fill in`). (A `#`
  // a word follows with no blank is a password's first character: `password = #uh6cz.mOEi0Q`.)
  if (value.starts_with('#') && value_start > 0 && (text[value_start - 1] == ' ' || text[value_start - 1] == '\t') &&
      (value.size() == 1 || value[1] == ' ' || value[1] == '\t' || value[1] == '#'))
    return std::nullopt;
  // A URL's scheme read as a name and its colon (`otpauth://totp/...`).
  if (value.starts_with("//") && between.ends_with(':')) return std::nullopt;
  // A shell's parameter expansion names a variable and its default (`${TOKEN:?must be set}`).
  const auto name_at = static_cast<std::size_t>(name.data() - text.data());
  if (name_at >= 2 && text.substr(name_at - 2, 2) == "${") return std::nullopt;
  std::optional<Place> place = name_place(name);
  if (!place) return std::nullopt;
  if (*place == Place::Slot && in_code(text, name, value)) place = Place::Code;
  // A note's code marks around a colon's value (`pass: \`V\``) are no command substitution.
  if (value.size() >= 3 && value.front() == '`' && value.back() == '`' && between.find(':') != std::string_view::npos &&
      between.find('=') == std::string_view::npos)
    return Candidate{value.substr(1, value.size() - 2), *place};
  // SQL's national and escape strings (`N'V'`, `E'V'`) are quoted values.
  if (value.size() >= 2 && ascii::in("NnEe", value.front()) && value[1] == '\'') value.remove_prefix(1);
  const bool quoted = !value.empty() && (value.front() == '"' || value.front() == '\'');
  if (quoted) {
    const std::string_view joined = joined_literals(text, value);
    return Candidate{joined, *place, joined};
  }
  if (*place == Place::Code) {
    const std::string_view expression = expression_at(text, value_start);
    // A sentence's words after the value are no expression (`password = V still holds`): the
    // value is judged alone, as a slot's.
    if (prose_after(expression)) return Candidate{value, Place::Slot};
    return Candidate{expression, Place::Code, value};
  }
  return Candidate{value, *place};
}

// The same, where the value is one among others that a name marks (a passphrase a header is
// given in quotes, a literal a call is given): what reads as a credential counts on every road.
std::optional<Candidate> named_argument(std::string_view text, std::string_view whole, std::string_view value) {
  std::optional<Candidate> c = named_where(text, whole, value);
  if (c && (c->place == judge::Place::Slot || c->place == judge::Place::Code)) c->place = judge::Place::Argument;
  return c;
}

// The same where the value is a literal a call is given (`String::from("V")`, `bytes("V",
// "utf-8")`): none where the call reads a credential from elsewhere or asks for one
// (`getenv("X")`, `getpass("Password: ")`), else a literal among the call's arguments.
std::optional<Candidate> call_literal_where(std::string_view text, std::string_view whole, std::string_view value) {
  // The innermost call the literal is given to (`Secret::Encoded(String::from("V"))`: `String::from`).
  const auto literal_at = static_cast<std::size_t>(value.data() - whole.data());
  std::string_view head = whole.substr(0, literal_at);
  while (!head.empty() && (head.back() == ' ' || head.back() == '\t' || head.back() == '(')) head.remove_suffix(1);
  const std::string_view callee = head.substr(head.find_last_of("=> \t(") + 1);
  for (std::string_view reads : {"get", "env", "read", "load", "fetch", "input", "pass", "prompt", "secret", "vault", "param",
                                 "config", "setting", "ask", "query", "select", "find", "element", "lookup"})
    if (ascii::find_lowered(callee, reads) != std::string_view::npos) return std::nullopt;
  return named_argument(text, whole, value);
}

// Whether a value stands after a call's parenthesis (and blanks): a literal the call is given.
bool called_literal(std::string_view text, std::string_view value) {
  auto at = static_cast<std::size_t>(value.data() - text.data());
  while (at > 0 && (text[at - 1] == ' ' || text[at - 1] == '\t')) --at;
  return at > 0 && text[at - 1] == '(';
}

// Whether a value given to a name and a colon with no blank is a task's name in lower case, as
// task runners name theirs (`rails credentials:edit`, `php artisan key:generate`): one of the
// verbs tasks are named by, in a name of lower-case letters.
bool task_name(std::string_view whole, std::string_view value) {
  const std::string_view name = name_before(whole, value);
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return is_lower(c) || c == '-' || c == '_'; }))
    return false;
  return ascii::one_of(value, {"edit", "show", "list", "get", "set", "add", "new", "create", "generate", "gen", "rotate",
                               "clear", "reset", "delete", "remove", "rm", "update", "sync", "check", "verify", "diff", "dump",
                               "load", "init", "encrypt", "decrypt", "export", "import", "pull", "push", "fetch", "refresh",
                               "revoke", "status", "view", "print", "read", "write", "copy", "open", "help", "setup", "seed",
                               "migrate", "test", "run", "info", "inspect", "validate", "login", "logout", "cache", "flush"});
}

// A name's parts that say its value is a digest or an id of something, not a key: a key's
// digest, a commit, a cache's or a table's key (`token_sha256`, `auth_commit`, `cache-key`,
// `partition_key`).
bool names_no_key(std::string_view name) {
  static const std::unordered_set<std::string_view> parts = {
      "sha",     "sha1",    "sha256", "sha512",   "md5",    "hash",     "digest",  "checksum", "sum",
      "commit",  "rev",     "revision", "etag",   "fingerprint", "cache", "sort",    "primary",  "foreign",
      "partition", "idempotency", "public", "pub", "object", "row",    "index",   "lookup",   "dedup",
      "dedupe",  "unique",  "composite", "shard", "routing", "map",    "group",   "natural",  "surrogate",
      "host",    "gpg",     "pgp",    "id",       "version", "build",  "image",   "layer",    "blob",
      "content", "file",    "signing", "verify",  "verification"};
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    const bool split = i == name.size() || name[i] == '-' || name[i] == '_' || name[i] == '.' ||
                       (i > 0 && is_upper(name[i]) && is_lower(name[i - 1]));
    if (!split) continue;
    if (i > start) {
      std::array<char, 24> buffer{};
      const std::string_view part = name.substr(start, i - start);
      if (part.size() <= buffer.size()) {
        for (std::size_t k = 0; k < part.size(); ++k) buffer[k] = ascii::lower(part[k]);
        if (parts.contains(std::string_view(buffer.data(), part.size()))) return true;
      }
    }
    start = i == name.size() || is_upper(name[i]) ? i : i + 1;
  }
  return false;
}

// The name a whole match begins with (after the one character that stands before a name).
std::string_view leading_name(std::string_view whole) {
  std::size_t start = 0;
  while (start < whole.size() && !is_name_char(whole[start])) ++start;
  std::size_t end = start;
  while (end < whole.size() && is_name_char(whole[end])) ++end;
  return whole.substr(start, end - start);
}

// Where a generated value stands under a name: a generated value's place, or only random text
// where the name says the value is a digest or an id (`token_sha256: <hex>`).
judge::Place generated_under(std::string_view name) { return names_no_key(name) ? judge::Place::Label : judge::Place::Generated; }

// ---- Building the patterns. ----

// `word` (ASCII letters) in any ASCII case, spelled as classes: a case-insensitive flag would
// also fold the long s and the Kelvin sign.
std::string any_case(std::string_view word) {
  std::string out;
  for (char c : word) {
    if (is_lower(c)) {
      out += '[';
      out += static_cast<char>(c - 'a' + 'A');
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

// The same with its last letter in lower case: a capital after it starts the name's next part.
std::string any_case_lower_last(std::string_view word) {
  return any_case(word.substr(0, word.size() - 1)) + std::string(1, word.back());
}

std::string alternatives(const std::vector<std::string>& items) {
  std::string out = "(?:";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "|" : "") + items[i];
  return out + ")";
}

struct Words {
  std::string any;          // the words in any case
  std::string lower_last;   // the same, ending in a lower-case letter
};

Words credential_words() {
  std::vector<std::string> any, lower_last;
  for (std::string_view w : kWords) {
    any.push_back(any_case(w));
    lower_last.push_back(any_case_lower_last(w));
  }
  std::vector<std::string> qualifiers;
  for (std::string_view q : kKeyQualifiers) qualifiers.push_back(any_case(q));
  const std::string q = alternatives(qualifiers) + "[-_.]?";
  any.push_back(q + any_case("key"));
  lower_last.push_back(q + any_case_lower_last("key"));
  return {alternatives(any), alternatives(lower_last)};
}

// A word and the rest of its name, where the word ends a part: `rest` is the name characters
// that may follow once a part has begun.
std::string word_then_rest(const Words& w) {
  const std::string nc(kNameChars);
  return "(?:" + w.any + "(?:[-_.0-9]" + nc + "*)?|" + w.lower_last + "[A-Z]" + nc + "*)";
}

struct Names {
  std::string any;     // a credential's name, the word anywhere
  std::string ending;  // a credential's name that ends with the word (a header's, a key's)
  std::string option;  // an option's name: `-`, then a name, or one that ends in pass
};

Names credential_names() {
  const std::string nc(kNameChars);
  const Words strong = credential_words();
  const Words pass{any_case(kPass), any_case_lower_last(kPass)};
  // `pass` as a part: at the name's start or after a separator, or after a lower-case letter or a
  // digit as a capitalised part (`dbPass`).
  const std::string pass_part_rest =
      "(?:(?:" + nc + "*[-_.])?" + word_then_rest(pass) + "|" + nc + "*[a-z0-9]P(?:ASS|ass)(?:[-_.0-9]" + nc +
      "*|[A-Z]" + nc + "*)?)";
  const std::string pass_part_end =
      "(?:(?:" + nc + "*[-_.])?" + pass.any + "|" + nc + "*[a-z0-9]P(?:ASS|ass))";
  // `pw` as the last part: the whole name, after a separator, or capitalised after a lower-case
  // letter or a digit (every shape reads what follows a name as no part of it).
  std::vector<std::string> last_any, last_capitalised;
  for (std::string_view w : kLastWords) {
    last_any.push_back(w == "pat" ? std::string("PAT") : any_case(w));
    last_capitalised.push_back(std::string(1, static_cast<char>(w[0] - 'a' + 'A')) + any_case(w.substr(1)));
  }
  const std::string pw_last =
      "(?:(?:" + nc + "*[-_.])?" + alternatives(last_any) + "|" + nc + "*[a-z0-9]" + alternatives(last_capitalised) + ")";
  Names n;
  // An environment variable's name in capitals may end in PASS joined to a word (`SSHPASS`).
  const std::string upper_pass = "[A-Z0-9_.-]*[A-Z0-9]PASS(?:[-_.0-9][A-Z0-9_.-]*)?";
  n.any = "(?:" + nc + "*" + word_then_rest(strong) + "|" + pass_part_rest + "|" + upper_pass + "|" + pw_last + ")";
  n.ending = "(?:" + nc + "*" + strong.any + "|" + pass_part_end + "|" + pw_last + ")";
  n.option = "-(?:" + n.any + "|" + nc + "*" + pass.any + ")";
  return n;
}

// What a tool's row is looked for by: its tools' names (a pattern's alternatives, each to the
// first character that is not part of a name: `helm[\t ]+registry` is found by `helm`).
std::vector<std::string> tool_needles(const ToolOption& row) {
  std::vector<std::string> out;
  std::string_view tools = row.tools;
  if (tools.starts_with("(?:")) tools.remove_prefix(3);
  while (!tools.empty()) {
    const std::size_t bar = tools.find('|');
    std::string_view one = tools.substr(0, bar);
    std::string name;
    for (char c : one) {
      if (!(is_lower(c) || is_digit(c) || c == '_' || c == '-')) break;
      name += c;
    }
    if (!name.empty()) out.push_back(std::move(name));
    if (bar == std::string_view::npos) break;
    tools.remove_prefix(bar + 1);
  }
  return out;
}

// Whether every match of `pattern` is made of a name's characters alone (letters, digits, `_`,
// `.`, `-`), read from its text: groups, alternatives and repeats of such characters and of
// classes of them. Anything else (a negated class, `.`, an anchor, a flag, an escape of another
// character) says no.
bool only_name_characters(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size();) {
    const char c = pattern[i];
    if (pattern.substr(i, 3) == "(?:") {
      i += 3;
    } else if (c == '(' || c == ')' || c == '|' || c == '*' || c == '+' || c == '?') {
      ++i;
    } else if (c == '{') {
      const std::size_t close = pattern.find('}', i);
      if (close == std::string_view::npos ||
          pattern.substr(i + 1, close - i - 1).find_first_not_of("0123456789,") != std::string_view::npos)
        return false;
      i = close + 1;
    } else if (c == '\\') {
      if (i + 1 >= pattern.size() || !is_name_char(pattern[i + 1]) || ascii::is_alnum(pattern[i + 1])) return false;
      i += 2;
    } else if (c == '[') {
      std::size_t j = i + 1;
      if (j < pattern.size() && pattern[j] == '^') return false;
      for (; j < pattern.size() && pattern[j] != ']'; ++j) {
        char from = pattern[j];
        if (from == '\\') {
          if (j + 1 >= pattern.size() || !is_name_char(pattern[j + 1]) || ascii::is_alnum(pattern[j + 1])) return false;
          from = pattern[++j];
        } else if (!is_name_char(from)) {
          return false;
        }
        // A range stays within one of A-Z, a-z and 0-9.
        if (j + 2 < pattern.size() && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
          const char to = pattern[j + 2];
          const bool within = (ascii::is_upper(from) && ascii::is_upper(to)) || (ascii::is_lower(from) && ascii::is_lower(to)) ||
                              (ascii::is_digit(from) && ascii::is_digit(to));
          if (!within || to < from) return false;
          j += 2;
        }
      }
      if (j >= pattern.size()) return false;
      i = j + 1;
    } else if (is_name_char(c)) {
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (is_upper(c)) c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Shapes compile() {
  const std::string marker = re2::RE2::QuoteMeta(re2::StringPiece(secrets::kWithheld.data(), secrets::kWithheld.size()));
  const std::string nc(kNameChars);
  // What ends an unquoted value: white space, a quote, a shell operator, a list's comma or a
  // bracket. A backslash keeps the character after it in the value, as in the shell.
  const std::string ends = R"re(\t\n\x0B\f\r '"`;&|<>,(){}\\)re";
  const std::string plain = "(?:[^" + ends + "]|\\\\.)";
  const std::string blanks = R"re([\t\n\x0B\f\r ]+)re";
  const std::string nonblank = R"re([^\t\n\x0B\f\r ]+)re";
  // A quoted value runs to its closing quote, or to the end of the text when it has none.
  const std::string quoted = R"re('[^']*'?|"(?:[^"\\]|\\(?s:.))*"?)re";
  const std::string quoted_nonempty = R"re('[^']+'?|"(?:[^"\\]|\\(?s:.))+"?)re";
  // A value is read with the marker as one piece: the marker alone is a value already withheld,
  // which stays; with more stuck to it, the whole is withheld again.
  // (A list's `]` after the marker closes the list: `['secret' => [withheld]]`.)
  const std::string stuck = "(?:[^" + ends + "\\]]|\\\\.)*";
  // SQL's national and escape strings (`N'V'`, `E'V'`) are quoted values too.
  const std::string sql_string = "[NnEe]'[^']*'?";
  // A literal in three quotes (TOML's and Python's) is one value, not an empty pair of quotes.
  const std::string tripled = R"re('''[^'\n]*'''|"""[^"\n]*""")re";
  // A password may begin with a bracket, a `<`, a `&`, a `,`, a `;` or a `|` that a word goes on
  // after (`requirepass (OZLvhu@8R`, `MYSQL_PWD=&t7GT!-s2`, `password = ,Zr5Q5QzU9u`): where a
  // value so begins, the judge reads it (a template's `<password>`, code's `&buf` or a list's
  // next item is none).
  const std::string led = "[(){}<>&,;|]{1,2}" + plain + "+[)}>]?";
  const std::string value =
      "(?:" + marker + stuck + "|" + tripled + "|" + quoted + "|" + sql_string + "|" + plain + "+|" + led + ")";
  const std::string value_no_dq = "(?:" + marker + plain + "*|'[^']*'?|" + plain + "+|" + led + ")";
  const std::string value_no_sq = "(?:" + marker + plain + "*|\"(?:[^\"\\\\]|\\\\(?s:.))*\"?|" + plain + "+|" + led + ")";
  // After an option and a blank, a word that starts with a dash is the next option (as after
  // --password-stdin), not a value; an empty pair of quotes is no password (`ssh-keygen -N ""`).
  const std::string option_value =
      "(?:" + marker + plain + "*|" + quoted + "|(?:[^-" + ends + "]|\\\\.)" + plain + "*|" + led + ")";
  const std::string tool_value =
      "(?:" + marker + plain + "*|" + quoted_nonempty + "|(?:[^-" + ends + "]|\\\\.)" + plain + "*|" + led + ")";
  // After `name:`, a value does not begin with another colon (`test_token.py::test_x`) or `=`.
  // (In a note a colon's value may stand in code marks: `pass: \`V\``.)
  const std::string colon_value =
      "(?:" + marker + plain + "*|" + quoted + "|`[^`\\n]+`|(?:[^:=" + ends + "]|\\\\.)" + plain + "*|" + led + ")";
  const std::string word_value = R"re((?:)re" + marker + R"re([^\t\n\x0B\f\r '"]*|[^\t\n\x0B\f\r '"]+))re";
  const std::string word = "(?:" + quoted + "|" + plain + "+)";
  // Where a command word begins, and what may stand between it and an option of its own (a lone
  // & inside a quoted address does not end the command).
  const std::string command = "(?:^|[^A-Za-z0-9_.-])";
  const std::string in_command = R"re((?:(?:[^\n;&|]|&[^\n;&|])*?[\t ])?)re";
  // The rest of a command, to where the next one begins.
  const std::string rest_of_command = R"re((?:[^\n;&|]|&[^\n;&|])*)re";
  // Where one command ends: the end of the text, a line, a shell operator or a redirection.
  const std::string command_end = R"re([\t ]*(?:$|[\n;&|<>)]))re";

  const Names names = credential_names();
  // (R gives a value with `<-`: `password <- "V"`.)
  const std::string sep_eq = R"re([\t ]*(?:=>|==|::?=|\?=|=|<-)[\t ]*)re";
  const std::string sep_colon = R"re([\t ]*:[\t ]*)re";
  // A value after `name: ` and a blank is a value only where nothing but the end of its line or
  // its quoted text follows (`password: V`, `-H "X-API-Key: V"`), not the first word of a
  // sentence (`git commit -m "auth: handle expired tokens"`); right after the colon it always is.
  const std::string colon_tail = R"re((?:$|[\t ]*[\n\r"'`,;&|)}\]]))re";

  // Where a shape's value stands: a place alone, or a function that reads it from the text.
  struct How {
    judge::Place place = judge::Place::Slot;
    Where where = nullptr;
    How(judge::Place p) : place(p) {}  // NOLINT: a place is how
    How(Where w) : where(w) {}         // NOLINT: so is a function that reads one
  };
  struct Valued {
    std::string pattern;  // the value in group 1
    How how;
    std::string scope = {};  // set: the pattern is looked for within each match of this one
    std::vector<std::string> needles = {};
    Class cls = Class::NamedSecret;
  };
  std::vector<Valued> valued;
  // The shapes added since the last call are of class `c`.
  std::size_t classified = 0;
  auto as = [&](Class c) {
    for (; classified < valued.size(); ++classified) valued[classified].cls = c;
  };
  // The shapes added since `from` are looked for only in a text that holds one of `words` (in
  // lower case): most commands name no tool of the table and no credential's name.
  auto gate = [&](std::size_t from, std::vector<std::string> words) {
    for (std::size_t i = from; i < valued.size(); ++i) valued[i].needles = words;
  };
  // Withheld whole, looked for in every text that holds one of the atoms of `filter` (set where
  // the pattern's own atoms are none: a pattern whose literal parts are short or hidden in wide
  // classes would be tried on every text).
  struct Whole {
    std::string pattern;
    Class cls;
    std::string filter = {};
    judge::Place place = judge::Place::Format;
  };
  std::vector<Whole> whole;
  using judge::Place;
  const Where named = named_where;
  // Followed by more words on its line, a value is a word of a sentence or of a line of output.
  const Where named_in_words = [](std::string_view t, std::string_view w, std::string_view v) {
    std::optional<Candidate> c = named_where(t, w, v);
    if (c && (c->place == Place::Slot || c->place == Place::Code)) c->place = Place::Label;
    return c;
  };
  // A task's name after a colon (`rails credentials:show`) is no value given to a name.
  const Where named_not_task = [](std::string_view t, std::string_view w, std::string_view v) {
    return task_name(w, v) ? std::nullopt : named_where(t, w, v);
  };
  const Place slot = Place::Slot;

  // A private key block whole, from its first line to its last (or to the end of the text):
  // the body is the secret, not the line that announces it.
  whole.emplace_back(
      "-----BEGIN[ A-Z0-9]*PRIVATE KEY(?: BLOCK)?-----(?s:.*?)"
      "(?:-----END[ A-Z0-9]*PRIVATE KEY(?: BLOCK)?-----|\\z)",
      Class::PrivateKey, "", judge::Place::KeyBlock);

  // Names that mark a secret, in the forms a shell, a header or a configuration gives a value:
  // NAME=V (also after export and as a command's environment prefix), --name=V, name == V,
  // -o user=bob,password=V; "name": "V", Name: V; --name V and -name V.
  const std::size_t names_from = valued.size();
  // Not inside a word, a quoted name or a base64 run (`...+Pw==`); after a path's slash it is a
  // name (`ci/API_TOKEN=V`).
  const std::string unquoted_start = R"re((?:^|[^A-Za-z0-9_.\-"'\\+]))re";
  // A header or a key with a colon begins a line, a word or a member: not after a path's `/`
  // (an image `org/secret:v1`) or inside a word.
  const std::string colon_start = R"re((?:^|[\t\n\x0B\f\r ({\[,;]))re";
  // (The value may be a literal a call turns into the credential: `let token =
  // String::from("V")`, `key = bytes("V", "utf-8")`; a call that reads one from elsewhere or asks
  // for it, `getenv("X")`, `getpass("Password: ")`, holds none.)
  valued.push_back(Valued{unquoted_start + names.any + R"re(\\?["']?\]?)re" + sep_eq +
                              R"re((?:(?:[A-Za-z_][A-Za-z0-9_.:]*\([\t ]*)+("[^"\n]+"|'[^'\n]+')|()re" + value + "))",
                          Where([](std::string_view t, std::string_view w, std::string_view v) {
                            return called_literal(t, v) ? call_literal_where(t, w, v) : named_where(t, w, v);
                          })});
  // A quoted name, also as a dictionary's key: `"password"="V"`, `os.environ['API_KEY']='V'`.
  valued.push_back(Valued{R"re(["'])re" + names.any + R"re(\\?["']\]?)re" + sep_eq + "(" + value + ")", named});
  valued.push_back(Valued{"\"" + names.any + sep_eq + "(" + value_no_dq + ")", named});
  valued.push_back(Valued{"'" + names.any + sep_eq + "(" + value_no_sq + ")", named});
  valued.push_back(Valued{colon_start + names.ending + R"re(\\?["']?)re" + sep_colon + "(" + colon_value + ")" + colon_tail, named_not_task});
  valued.push_back(Valued{R"re(["'])re" + names.ending + R"re(\\?["'])re" + sep_colon + "(" + colon_value + ")" + colon_tail, named_not_task});
  valued.push_back(Valued{"\"" + names.ending + sep_colon + "(" + value_no_dq + ")" + colon_tail, named_not_task});
  valued.push_back(Valued{"'" + names.ending + sep_colon + "(" + value_no_sq + ")" + colon_tail, named_not_task});
  // YAML's block scalar: the value on the indented line after `name: |` or `name: >-` (its
  // first word, where a note goes on after it).
  valued.push_back(Valued{R"re((?:^|[\t\n\x0B\f\r ({\[,;`]))re" + names.ending +
                              R"re(["']?[\t ]*:[\t ]*[|>][-+]?[\t ]*\r?\n[\t ]+([^\t\n\r ]+))re",
                          named});
  // A label in markdown, emphasis or code around the name and its colon (`**Password:** V`,
  // `__Token__: V`, `` `api_key`: V ``, a table's `| Password | V |`).
  {
    const std::string emphasis = R"re((?:\*{1,2}|_{1,2}|`))re";
    valued.push_back(Valued{R"re((?:^|[\t\n\x0B\f\r (>|-]))re" + emphasis + names.ending + "(?::" + emphasis + "|" + emphasis +
                                R"re(?:)[\t ]*()re" + colon_value + ")",
                            named});
    valued.push_back(Valued{R"re((?m:^[\t ]*\|[\t ]*)re" + emphasis + "?" + names.ending + emphasis + R"re(?[\t ]*\|[\t ]*()re" +
                                R"re([^|\n\t ][^|\n]*[^|\n\t ]|[^|\n\t ]))re" + ")",
                            named});
  }
  // A Windows program's option: `/password:V`, `/p:V`'s long form.
  valued.push_back(Valued{R"re((?:^|[\t "'])/)re" + names.any + "[:=](" + colon_value + ")", named});
  // Followed by more words (a line of output: `fatal: X-API-Key: V was refused`), the value
  // counts unless it is a word of a sentence.
  valued.push_back(Valued{colon_start + names.ending + R"re(\\?["']?)re" + sep_colon + "(" + colon_value + ")", named_in_words});
  valued.push_back(Valued{"\"" + names.ending + sep_colon + "(" + value_no_dq + ")", named_in_words});
  valued.push_back(Valued{"'" + names.ending + sep_colon + "(" + value_no_sq + ")", named_in_words});
  // A passphrase of words between blanks, to the closing quote: `-H 'X-Token: ember quartz
  // maple violet 42'`, `"password": "ember quartz maple violet 42"` (no code marks, which are a
  // note's around a command, nor a string's escapes, which a JSON string's lines hold). (The name read first in a quoted text is the one before the value:
  // a credential's.)
  const Where phrase = [](std::string_view t, std::string_view w, std::string_view v) {
    return v.find(' ') != std::string_view::npos && marks_secret(name_before(w, v)) ? named_argument(t, w, v) : std::nullopt;
  };
  valued.push_back(Valued{"'" + names.ending + R"re('?)re" + sep_colon + R"re(([^'\n`\\]*[^'\n\t `\\])')re", phrase});
  valued.push_back(Valued{"'[^'\\n]*?" + names.ending + sep_eq + R"re(([^'\n`\\]*[^'\n\t `\\])')re", phrase});
  valued.push_back(Valued{"\"[^\"\\n]*?" + names.ending + sep_eq + R"re(([^"\n`\\]*[^"\n\t `\\])")re", phrase});
  valued.push_back(Valued{"\"" + names.ending + R"re("?)re" + sep_colon + R"re(([^"\n`\\]*[^"\n\t `\\])")re", phrase});
  // A header's value right after its colon, with no blank: `-H X-Api-Key:V`; a task's name
  // (`credentials:edit`, `secret:generate`) is no header.
  valued.push_back(Valued{colon_start + names.ending + ":(" + marker + plain + "*|(?:[^:=" + ends + "]|\\\\.)" + plain + "*)",
                          named_not_task});
  valued.push_back(Valued{R"re((?:^|[\t\n\x0B\f\r '"(=]))re" + names.option + R"re(["']?[\t ]+()re" + option_value + ")",
                      named});
  // An XML element so named: `<password>V</password>` (Maven's settings.xml, a .NET config).
  // The element may have a namespace's prefix and attributes (`<wsse:Password
  // Type="PasswordText">V</wsse:Password>`, `<Pass encoding="base64">V</Pass>`), or be named by
  // its name attribute (`<property name="hibernate.connection.password">V</property>`, Android's
  // `<string name="client_secret">V</string>`).
  // A `<` the text holds is the password's but where the element closes (`<password>x7*<</password>`:
  // a note's XML is seldom escaped).
  const std::string element_text = R"re(([^<\n](?:[^<\n]|<+[^</\n])*<*)</)re";
  valued.push_back(Valued{"<(?:[A-Za-z_][A-Za-z0-9_.-]*:)?" + names.any + "(?:[\\t ][^<>\\n]*)?>" + element_text, named});
  valued.push_back(Valued{R"re(<[A-Za-z_][A-Za-z0-9_.:-]*[\t ][^<>\n]*?\b(?:name|key|id)=["'])re" + names.any +
                              R"re(["'][^<>\n]*>)re" + element_text,
                          named, {}, {"name=", "key=", "id="}});
  // A block named for a credential and the value it sets, as HCL writes a variable's default
  // (`variable "db_pass" { default = "V" }`, over several lines or one).
  valued.push_back(Valued{R"re(["'])re" + names.any + R"re(["'][\t ]*\{[^{}]*?\b(?:default|value|Default|Value|DEFAULT|VALUE)["']?[\t ]*[=:][\t ]*()re" +
                              value + ")",
                          named});
  // A keyword so named and its quoted value, as EDN and Clojure write a map (`{:password "V"}`).
  valued.push_back(Valued{R"re((?:^|[\t\n\x0B\f\r ({\[,]):)re" + names.any + R"re([\t ]+("[^"\n]*"?|'[^'\n]*'?))re", named});
  // The literal a program falls back on when the environment lacks a credential's variable is the
  // credential it runs with: `process.env.DB_PASSWORD || "V"`, `?? 'V'`, `ENV["API_KEY"] || "V"`,
  // `ENV.fetch("DB_PASSWORD") { "V" }`, `os.environ.get("TOKEN") or "V"`, `getenv('X') ?: 'V'`.
  valued.push_back(Valued{R"re((?:\benv\.|\bENV\[[\t ]*["']|\bENV\.fetch\([\t ]*["']|[Gg]etenv\([\t ]*["']|\benviron(?:\.get)?[\[(][\t ]*["']|\benv\([\t ]*["']|\benv\.get\([\t ]*["']))re" +
                              names.any + R"re(["']?[\t ]*[\])]?[\t ]*(?:\|\||\?\?|\?:|\bor\b|\{)[\t ]*("[^"\n]+"|'[^'\n]+'))re",
                          Place::Argument});
  gate(names_from, std::vector<std::string>(std::begin(kNeedles), std::end(kNeedles)));
  as(Class::NamedSecret);
  // The name, one or more blanks, the value, as shell words give it (`password V`, `input_pw V`,
  // `WITH PASSWORD 'V'`), is read from the words (context_rules).
  // A command that sets a variable with a blank between its name and its value: fish's `set -x`
  // and `set -gx`, a container file's ENV, csh's setenv, Windows' setx, PowerShell's Set-Item.
  valued.push_back(Valued{R"re((?:^|[\t\n\x0B\f\r ;&|('"])(?:(?:set(?:[\t ]+-[A-Za-z-]+)+|ENV|setenv|setx)[\t ]+|(?:[Ss]et|[Nn]ew)-[Ii]tem(?:[\t ]+-[Pp]ath)?[\t ]+["']?[Ee]nv:\\?))re" +
                              names.any + R"re(["']?[\t ]+(?:-[Vv]alue[\t ]+)?()re" + value + ")",
                          named, {}, {"set ", "set\t", "env ", "env\t", "setx", "setenv", "set-item", "new-item"}});
  // A name and its value as two quoted arguments: `SetEnvironmentVariable('API_TOKEN', 'V')`,
  // `os.environ.setdefault("DB_PASSWORD", "V")`, `System.setProperty("db.password", "V")`; a
  // list of quoted words in code reads the same, so the value counts where it reads as a
  // credential of eight or more characters.
  valued.push_back(Valued{R"re(["'])re" + names.ending + R"re(["'][\t ]*,[\t ]*()re" + quoted_nonempty + ")",
                          Where([](std::string_view t, std::string_view w, std::string_view v) {
                            std::optional<Candidate> c = named_where(t, w, v);
                            if (c) c->place = Place::Position;
                            return c;
                          }),
                          {}, {"',", "\",", "' ,", "\" ,"}});
  // PHP's define of a key or a salt (`define('AUTH_KEY', 'V')`, `define('NONCE_SALT', 'V')`):
  // a password's shape of seven or more or a generator's run, whatever the name's first part.
  valued.push_back(Valued{R"re(\bdefine\([\t ]*["'][A-Za-z0-9_]*(?:KEY|SALT|Key|Salt|key|salt)["'][\t ]*,[\t ]*()re" +
                              quoted_nonempty + ")",
                          Place::Position, {}, {"define("}});
  // A constant so defined for a credential's name is a literal given to it: `define('DB_PASSWORD',
  // 'V')` takes a password's weakest shape, as an argument does.
  valued.push_back(Valued{R"re(\bdefine\([\t ]*["'])re" + names.ending + R"re(["'][\t ]*,[\t ]*()re" + quoted_nonempty + ")",
                          Place::Argument, {}, {"define("}});
  // A name and its value as an element's two attributes or an object's two members: `<add
  // key="SmtpPassword" value="V"/>`, `{"name": "DB_PASSWORD", "value": "V"}`, a container's
  // `- name: DB_PASSWORD` and `value: V` on the next line, `ParameterKey=DbPassword,ParameterValue=V`.
  // (An element's `/>` ends the value.)
  const std::string member_char = R"re((?:[^\t\n\x0B\f\r '"<>{},;/]|/[^\t\n\x0B\f\r '">]))re";
  const std::string member_value = "(?:" + marker + member_char + "*|" + quoted + "|" + member_char + "+)";
  valued.push_back(Valued{R"re(\b[A-Za-z_]*(?:[Kk]ey|KEY|[Nn]ame|NAME|[Ii][Dd])["']?[\t ]*[=:][\t ]*["']?)re" + names.any +
                              R"re(["']?[^<>{}\n]*?(?:\n[^<>{}\n]*?)?\b[A-Za-z_]*(?:[Vv]alue|VALUE)["']?[\t ]*[=:][\t ]*()re" +
                              member_value + ")",
                          named, {}, {"value"}});
  // The same as elements: Hadoop's `<name>fs.s3a.secret.key</name><value>V</value>`, a .NET
  // setting's `<setting name="ApiKey"><value>V</value>`.
  // (And a property list's `<key>APIClientSecret</key>` then `<string>V</string>`.)
  valued.push_back(Valued{R"re(<(?:name|key)>)re" + names.any + R"re(</(?:name|key)>\s*<(?:value|string)>([^<\n]+))re", named, {},
                          {"<value>", "<string>"}});
  valued.push_back(Valued{R"re(\b(?:name|key)=["'])re" + names.any + R"re(["'][^<>]*>\s*<value>([^<\n]+))re", named, {},
                          {"<value>"}});
  as(Class::NamedSecret);
  // What a call named for a credential is given in quotes: `keyring.set_password("svc", "bob",
  // "V")`, `HTTPBasicAuth('bob', 'V')`, `auth=('bob', 'V')`, `Secret::Encoded("V".to_string())`.
  valued.push_back(Valued{R"re(("[^"\n]+"|'[^'\n]+'))re", Place::Argument,
                          names.any + R"re((?:::[A-Za-z_][A-Za-z0-9_]*)?[\t ]*=?[\t ]*\(((?:"[^"\n]*"|'[^'\n]*'|[^()\n"']|\((?:"[^"\n]*"|'[^'\n]*'|[^()\n"'])*\))*)\))re",
                          {"("}});
  // What a call that hashes a password, creates a user or an account, logs in or connects is
  // given in quotes, as a one-line program does: `bcrypt.hashpw(b'V', ...)`, `hashSync('V', 12)`,
  // `User.objects.create_superuser('bob', 'a@b.c', 'V')`, `c.login('bob', 'V')`,
  // `getConnection(url, "bob", "V")`, `jwt.encode(payload, 'V')`. A name, an address or a URL
  // given beside the password reads as none.
  valued.push_back(Valued{R"re(("[^"\n]+"|'[^'\n]+'))re", Place::Argument,
                          R"re((?i:[A-Za-z0-9_.]*(?:hash_?pw|hash_?sync|hash_?password|password_?hash|make_?password|)re"
                          R"re((?:bcrypt|argon2|scrypt)\.hash|(?:create|add|new)_?(?:super_?)?(?:user|account)|)re"
                          // a call that logs in or connects with it, or signs with a key
                          R"re(log_?in|sign_?in|authenticate|connect|get_?connection|with_?credentials|)re"
                          R"re(check_?password|set_?password|jwt\.(?:encode|sign)|hmac\.new|new[\t ]+PDO)[A-Za-z0-9_]*|)re"
                          // (a page's field filled or typed into, or a client made, by that name
                          // alone: `page.fill(`, not `df.fillna(` or `typing.TypeVar(`)
                          // (and a client a function makes: `api.NewClient(url, "V")`, `createClient(`)
                          R"re(\.(?:Client|fill|type)|\b(?:new|create|make)_?Client|Client(?:::|\.)new))re"
                          R"re([\t ]*\(((?:"[^"\n]*"|'[^'\n]*'|[^()\n"']|\((?:"[^"\n]*"|'[^'\n]*'|[^()\n"'])*\))*)\))re",
                          {"hash", "create_user", "createuser", "create_superuser", "createsuperuser", "add_user", "adduser",
                           "new_user", "newuser", "create_account", "createaccount", "add_account", "addaccount", "new_account",
                           "newaccount", "newclient", "new_client", "createclient", "create_client", "makeclient", "make_client",
                           "client::new", "client.new", "make_password", "makepassword", "check_password", "checkpassword",
                           "set_password", "setpassword", "login", "log_in", "signin", "sign_in", "authenticate", "connect",
                           "connection", "credentials", "jwt.", "hmac.", "pdo", ".client", ".fill", ".type"}});
  as(Class::CallPassword);
  // A property placeholder's default for a credential's name, as Spring writes one
  // (`@Value("${db.password:V}")`): the value the program runs with when the property is unset.
  // (The shell's `${X:-V}`, `${X:?message}` and `${X:+V}` are read apart.)
  valued.push_back(Valued{R"re(\$\{)re" + names.any + R"re(:([^-?+=}$\n][^}\n]*)\})re", Place::Argument, {}, {"${"}});
  as(Class::NamedSecret);
  // An interactive client's login at its prompt (`127.0.0.1:6379> AUTH V`, `redis> AUTH user V`),
  // and a line of a PPP secrets file (`"bob" * "V" *`, `bob pptpd V 10.0.0.2`: client, server,
  // secret, addresses).
  valued.push_back(Valued{R"re((?m:>[\t ]*(?:AUTH|auth)[\t ]+(?:[^\t\n\r ]+[\t ]+)?([^\t\n\r ]+)[\t ]*$))re", Place::Argument, {},
                          {"auth"}});
  // (After a comment's mark or a one-word label's colon that a note puts before the line.)
  valued.push_back(Valued{R"re((?m:^[\t ]*(?:(?:[A-Za-z]+:|//+|#|;|--)[\t ]+)?(?:"[^"\n]+"|[^\t\n\r "#*]+)[\t ]+(?:\*|"[^"\n]*"|x?l2tpd|pptpd|pppd|sstpd)[\t ]+("[^"\n]+"|[^\t\n\r "]+)[\t ]+(?:\*|"?[0-9]{1,3}(?:\.[0-9]{1,3}){3}"?|"")[\t ]*$))re",
                          Place::Argument, {}, {" * ", "pptpd", "l2tpd"}});
  as(Class::UserPassword);
  // SQL's IDENTIFIED BY: the password a user is created or changed with.
  valued.push_back(Valued{R"re(\b(?:IDENTIFIED|[Ii]dentified)(?:[\t ]+(?:WITH|with)[\t ]+[A-Za-z_]+)?[\t ]+(?:BY|[Bb]y)(?:[\t ]+(?:PASSWORD|password))?[\t ]+()re" +
                              value + ")",
                          Where([](std::string_view t, std::string_view w, std::string_view v) {
                            // A sentence says `identified by the caller`; SQL quotes the password.
                            const bool quoted = v.front() == '\'' || v.front() == '"';
                            std::optional<Candidate> c = named_where(t, w, v);
                            if (c && !quoted) c->place = Place::Argument;
                            return c;
                          }),
                          {}, {"identified"}});
  as(Class::SqlPassword);
  // The name-value pair of a configuration command: git config, npm config set, yarn config set,
  // aws configure set, poetry config, dotnet user-secrets set, gh secret set and the like.
  const std::size_t config_from = valued.size();
  const std::string configures =
      R"re((?:config(?::set)?|configure|user-secrets[\t ]+set|secrets?[\t ]+(?:set|put|add)))re";
  valued.push_back(Valued{R"re([\t ]["']?[^\t\n\x0B\f\r '"=;&|<>]*?)re" + names.any + R"re(["']?[\t ]+()re" +
                              option_value + ")",
                          named, command + configures + "([\\t ]" + rest_of_command + ")"});
  gate(config_from, {"config", "secret"});
  as(Class::NamedSecret);
  // What a secret store is given is a secret whatever its name: `kubectl create secret generic
  // x --from-literal=K=V`, `fly secrets set K=V`, `gh secret set NAME --body V`.
  const std::size_t store_from = valued.size();
  const std::string secret_store =
      command + R"re((?:create[\t ]+secret|secrets?[\t ]+(?:set|put|create|add))[\t ])re" + rest_of_command;
  // A user's name, a host or a port the store is given beside the secret is none.
  const Where stored = [](std::string_view, std::string_view w, std::string_view v) {
    return names_setting(name_before(w, v)) ? std::nullopt : std::optional<Candidate>(Candidate{v, Place::Slot});
  };
  valued.push_back(Valued{R"re([\t ](?:--from-literal=)?[A-Za-z_][A-Za-z0-9_.-]*=()re" + value + ")", stored, secret_store});
  valued.push_back(Valued{R"re([\t ](?:--body|-b|--value|--data|--secret-string)(?:=|[\t ]+)()re" + tool_value + ")",
                          slot, secret_store});
  gate(store_from, {"secret"});
  as(Class::SecretStore);
  // Poetry's and Composer's http-basic: the repository, the user, then the password.
  valued.push_back(Valued{command + R"re((?:poetry|composer)[\t ]+config[\t ])re" + in_command +
                          R"re(http-basic\.[^\t\n\x0B\f\r ]+[\t ]+)re" + word + "[\\t ]+(" + tool_value + ")",
                      slot, {}, {"http-basic"}});

  as(Class::UserPassword);
  // The password options of tools whose option names say nothing: each option of the tool's
  // command, wherever it stands in it.
  for (const ToolOption& row : kToolOptions) {
    const std::string tool = command + "(?:" + std::string(row.tools) + ")[\\t ]" + rest_of_command;
    const std::string option = "[\\t ](?:" + std::string(row.option) + ")";
    std::string tail;
    switch (row.takes) {
      case Takes::Attached:
        tail = option + "(" + value + ")";
        break;
      case Takes::AttachedOrBlank:
        tail = option + "(?:=|[\\t ]*)(" + tool_value + ")";
        break;
      case Takes::Blank:
        tail = option + "[\\t ]+(" + tool_value + ")";
        break;
      case Takes::Clustered:
        tail = "[\\t ]-[A-Za-z0-9]*?(?:" + std::string(row.option) + ")[\\t ]*(" + tool_value + ")";
        break;
      case Takes::AfterPercent:
        tail = option + R"re((?:=|[\t ]*)["']?[^\t\n\x0B\f\r '"%;&|]*%()re" + word_value + ")";
        break;
    }
    valued.push_back(Valued{tail, slot, tool, tool_needles(row)});
  }
  as(Class::PasswordOption);
  // The user and password curl takes after -u or --user (and a proxy's after -U or --proxy-user).
  // (A user's name alone, with no colon, holds no password: curl asks for it.)
  valued.push_back(Valued{R"re([\t ](?:-[uU][\t ]*|--(?:proxy-)?user(?:=|[\t ]+))()re" + value + ")",
                          Where([](std::string_view, std::string_view, std::string_view v) -> std::optional<Candidate> {
                            const std::string_view u = value_shape::unquoted(v);
                            const std::size_t colon = u.find(':');
                            if (colon == std::string_view::npos) return std::nullopt;
                            return Candidate{u.substr(colon + 1), Place::Slot, v};
                          }),
                          command + "curl[\\t ]" + rest_of_command, {"curl"}});
  as(Class::UserPassword);
  // The password sshpass takes after -p, attached or after a blank, behind its own options only
  // (the command it runs has a -p of its own).
  valued.push_back(Valued{command + "sshpass[\\t ]+(?:(?:-[dfP][\\t ]*" + nonblank + "|-" + nonblank +
                          ")[\\t ]+)*-p[\\t ]*(" + value + ")",
                      slot, {}, {"sshpass"}});
  as(Class::PasswordOption);
  // htpasswd's password with -b, and openssl passwd's: the command's last word.
  valued.push_back(Valued{command + R"re(htpasswd(?:[\t ]+-[A-Za-z]+(?:[\t ]+[0-9]+)?)*?[\t ]+-[A-Za-z]*b[A-Za-z]*)re" +
                          R"re((?:[\t ]+-[A-Za-z]+(?:[\t ]+[0-9]+)?)*(?:[\t ]+)re" + word + ")*[\\t ]+(" +
                          tool_value + ")" + command_end,
                      slot, {}, {"htpasswd"}});
  valued.push_back(Valued{command + R"re(openssl[\t ]+passwd(?:[\t ]+)re" + word + ")*[\\t ]+(" + tool_value + ")" +
                          command_end,
                      slot, {}, {"passwd"}});
  // rabbitmqctl's add_user and change_password: the user, then the password.
  valued.push_back(Valued{command + R"re(rabbitmqctl(?:[\t ]+-[^\t\n\x0B\f\r ]+)*[\t ]+(?:add_user|change_password)[\t ]+)re" +
                              word + "[\\t ]+(" + tool_value + ")",
                          slot, {}, {"rabbitmqctl"}});
  // Windows' `net use DRIVE \\host\share PASSWORD /user:NAME`, impacket's DOMAIN/USER:PASSWORD@HOST,
  // and PowerShell's ConvertTo-SecureString of a plain text.
  valued.push_back(Valued{command + R"re(net[\t ]+use[\t ])re" + in_command +
                              R"re(["']?\\\\[^\t\n\x0B\f\r '"]+["']?(?:[\t ]+/[A-Za-z]+(?::[^\t\n\x0B\f\r ]*)?)*[\t ]+()re" +
                              tool_value + ")",
                          // An option (`/user:bob`, `/persistent:no`) is none; the password may
                          // stand after them, where it reads as one (a domain's `\t` read as a
                          // tab leaves a user's name).
                          Place::Argument, {}, {"net"}});
  as(Class::PositionalPassword);
  valued.push_back(Valued{command + R"re((?:impacket-)?(?:secretsdump|psexec|wmiexec|smbexec|atexec|dcomexec|GetUserSPNs|GetNPUsers|)re"
                              R"re(GetADUsers|getTGT|getST|lookupsid|samrdump|mssqlclient|addcomputer|rpcdump|)re"
                              R"re(dacledit|findDelegation|ticketer|smbclient|reg|services)(?:\.py)?[\t ])re" + in_command +
                              R"re(["']?(?:[^\t\n\x0B\f\r /'"]+/)?[^\t\n\x0B\f\r :/'"@]+:([^\t\n\x0B\f\r @'"]+)@)re",
                          slot, {}, {"impacket", "secretsdump", "psexec", "wmiexec", "smbexec", "atexec", "dcomexec",
                           "getuserspns", "getnpusers", "getadusers", "gettgt", "getst", "lookupsid",
                           "samrdump", "mssqlclient", "addcomputer", "rpcdump", "dacledit",
                           "finddelegation", "ticketer", "smbclient", "reg", "services"}});
  as(Class::UserPassword);
  valued.push_back(Valued{R"re((?:ConvertTo-SecureString|convertto-securestring)[\t ]+(?:-[Ss]tring[\t ]+)?()re" +
                              tool_value + ")",
                          slot, {}, {"convertto-securestring"}});
  as(Class::PositionalPassword);
  // Oracle's user/password[@database].
  valued.push_back(Valued{command + R"re((?:sqlplus|sqlldr|expdp|impdp|rman|dgmgrl|sqlcl)[\t ])re" + in_command +
                          R"re((?:[A-Za-z]+=)?["']?[A-Za-z0-9_$#.\\]+/()re" + marker + R"re(|"[^"]+"|[^\t\n\x0B\f\r /@'"]+))re",
                      slot, {}, {"sqlplus", "sqlldr", "expdp", "impdp", "rman", "dgmgrl", "sqlcl"}});
  as(Class::UserPassword);
  // smbclient's password after the share it names.
  valued.push_back(Valued{command + R"re(smbclient[\t ])re" + in_command +
                          R"re(["']?(?://|\\\\)[^\t\n\x0B\f\r '"]+["']?[\t ]+()re" + tool_value + ")",
                      slot, {}, {"smbclient"}});
  as(Class::PositionalPassword);
  // The password of a .netrc entry: machine NAME (or default), its login and account, then
  // password X, on one line or several.
  valued.push_back(Valued{command + "(?:machine" + blanks + nonblank + "|default(?:" + blanks + "(?:login|account)" +
                          blanks + nonblank + ")+)(?:" + blanks + "(?:login|account)" + blanks + nonblank + ")*" +
                          blanks + "password" + blanks + "(" + value + ")",
                      slot, {}, {"password"}});
  // A .pgpass line, host:port:database:user:password, written to that file.
  valued.push_back(Valued{R"re((?:^|[\t\n\x0B\f\r '"])[^\t\n\x0B\f\r :'"]+:(?:[0-9]+|\*):[^\t\n\x0B\f\r :'"]+:[^\t\n\x0B\f\r :'"]+:()re" + marker +
                          R"re(|[^\t\n\x0B\f\r '"]+)[^\n]*?\.pgpass)re",
                      slot, {}, {".pgpass"}});
  as(Class::PasswordFile);
  // A password given in openssl's pass:X form (after -passin, -passout, -pass and the like).
  valued.push_back(Valued{command + "pass:(" + value + ")", slot, {}, {"pass:"}});
  as(Class::PasswordOption);
  // A password piped or fed into a command that reads it from standard input: `echo V | sudo -S`,
  // `printf V | docker login --password-stdin`, `passwd --stdin bob <<< V`.
  const std::string reader =
      R"re((?:sudo[\t ]+(?:[^\n;&|]*?[\t ])?(?:-[A-Za-z]*S|--stdin)|--?[A-Za-z0-9-]*stdin|--with-token|)re"
      R"re(--passphrase-fd|-pass(?:in|out)?[\t ]+(?:stdin|fd:0)|)re"
      R"re((?:chpasswd|passwd|kinit|cryptsetup|smbpasswd|vncpasswd|ftp)(?:[\t ]|$)|vault[\t ]+login[\t ]+-(?:[\t ]|$)))re";
  // What a text holds, in lower case, when it names such a reader.
  const std::vector<std::string> reader_needles = {"stdin",      "sudo",          "passwd", "kinit", "cryptsetup",
                                                   "with-token", "passphrase-fd", "vault",  "ftp"};
  // printf's format is no part of what it prints (`printf '%s\n' V`).
  // (A `&` inside the word or at its end is the password's, as people write one to be fed: `echo
  // Reef&oasis6017 | sudo -S ...`, `echo comet3307& | sudo -S ...`.)
  const std::string fed = "(?:" + value + "(?:&" + plain + "*)*)";
  valued.push_back(Valued{command + R"re((?:echo|printf)(?:[\t ]+-[A-Za-z]+)*(?:[\t ]+'%[^'\n]*'|[\t ]+"%[^"\n]*")?[\t ]+()re" + fed + "(?:[\\t ]+" + fed +
                          R"re()*)[\t ]*\|[\t ]*(?:[^\n;&|]*?[\t /])?)re" + reader,
                      slot, {}, reader_needles});
  // PowerShell's here-string piped the same way: `@'<line>V<line>'@ | x login --password-stdin`.
  valued.push_back(Valued{R"re(@['"]\r?\n([^\n]+)\r?\n['"]@[\t ]*\|[\t ]*(?:[^\n;&|]*?[\t /])?)re" + reader, slot, {},
                          reader_needles});
  // What an expect script sends after a prompt for a password: `expect "Password:"` then
  // `send "V\r"`.
  valued.push_back(Valued{R"re(expect[\t ]+(?:-[a-z]+[\t ]+)*"[^"\n]*(?i:assword|passphrase|pin|token|secret)[^"\n]*"[\t ]*[;\n][\t ]*send[\t ]+(?:--[\t ]+)?"((?:[^"\\\n]|\\[^rn])+))re",
                          slot, {}, {"expect"}});
  as(Class::FedSecret);
  // A user and a password before a host, as a database's connect string writes them:
  // `user/V@host:1521/db`, `user:V@tcp(host:3306)/db`. Only a value that reads as a password
  // counts (`org/app@1.2.0` is a package).
  valued.push_back(Valued{R"re((?:^|[\t "'=(])[A-Za-z_][A-Za-z0-9_.-]*[/:]([^\t\n /:@'"()]{6,})@(?:tcp\(|unix\(|[A-Za-z0-9]))re",
                          Where([](std::string_view t, std::string_view, std::string_view v) -> std::optional<Candidate> {
                            // Before an address (`serviceAccount:ci123@example.com`) only a value
                            // that reads as a password by position counts.
                            const auto end = static_cast<std::size_t>(v.data() - t.data()) + v.size();
                            std::size_t host = end + 1, dot = std::string_view::npos;
                            while (host < t.size() && host < end + 256 &&
                                   (ascii::is_alnum(t[host]) || t[host] == '.' || t[host] == '-')) {
                              if (t[host] == '.') dot = host;
                              ++host;
                            }
                            const bool address = dot != std::string_view::npos && host - dot > 2 &&
                                                 std::all_of(t.begin() + static_cast<std::ptrdiff_t>(dot) + 1,
                                                             t.begin() + static_cast<std::ptrdiff_t>(host), ascii::is_letter) &&
                                                 (host == t.size() || (t[host] != ':' && t[host] != '/'));
                            return Candidate{v, address ? Place::Position : Place::Argument};
                          }),
                          {}, {"@"}});
  as(Class::UserPassword);
  // A secret stored by position: `x secrets set NAME V`, `x env add NAME_PASSWORD V`.
  valued.push_back(Valued{command + R"re((?:secrets?|env|vars?|variables?)[\t ]+(?:set|put|add|create)[\t ]+[A-Za-z_][A-Za-z0-9_.-]*[\t ]+()re" +
                              tool_value + ")",
                          Where([](std::string_view, std::string_view w, std::string_view v) -> std::optional<Candidate> {
                            // A secret's value stands in a slot; a variable's is one value among
                            // others.
                            if (v.starts_with('-')) return std::nullopt;
                            const bool secret_store = ascii::find_lowered(w, "secret") != std::string_view::npos;
                            return Candidate{v, secret_store ? Place::Slot : Place::Argument};
                          }),
                          {}, {"secret set", "secrets set", "secret put", "secrets put", "secret add", "secrets add",
                               "secret create", "secrets create", "env set", "env add", "env put", "env create", "var set",
                               "vars set", "var add", "vars add", "variable set", "variables set", "variable add",
                               "variables add"}});
  as(Class::SecretStore);
  // A key given to a name that ends in `key` alone (`--key=V`, `ROVIR_KEY=V`): a sort key or a
  // file's key is a word, so only random text counts.
  valued.push_back(Valued{R"re((?:^|[\t "'?&])(?:--?)?(?:[A-Za-z0-9]+[_-])*[Kk][Ee][Yy](?:=|[\t ]+)()re" + value + ")",
                          Where([](std::string_view, std::string_view w, std::string_view v) -> std::optional<Candidate> {
                            // (A key a name says is public is none: `NEXT_PUBLIC_STRIPE_KEY`.)
                            if (ascii::find_lowered(w, "public") != std::string_view::npos) return std::nullopt;
                            return Candidate{v, Place::Generated};
                          }),
                          {}, {"key=", "key ", "key\t"}});
  as(Class::NamedSecret);
  // A session's cookie (`Cookie: session=V`, `Set-Cookie: app_sid=V`): random text or a long hex.
  // (A name in capitals that ends in `_SID` names an account's or a service's id: Twilio's.)
  valued.push_back(Valued{R"re((?:^|[\t ;"'?&])[A-Za-z0-9_.-]*(?i:session|sess|sid)[A-Za-z0-9_.-]*=([^\t\n ;&"',]+))re",
                          Where([](std::string_view, std::string_view w, std::string_view v) -> std::optional<Candidate> {
                            const std::string_view name = name_before(w, v);
                            if (name.size() > 4 && name.ends_with("_SID") &&
                                std::none_of(name.begin(), name.end(), [](char c) { return is_lower(c); }))
                              return std::nullopt;
                            return Candidate{v, Place::Generated};
                          }),
                          {}, {"session", "sess", "sid"}});
  as(Class::SessionCookie);
  // SQL's SET PASSWORD FOR 'u'@'h' = 'V' (or = PASSWORD('V')).
  valued.push_back(Valued{R"re((?i:SET[\t ]+PASSWORD)[^=\n;]*=[\t ]*(?:(?i:PASSWORD)\([\t ]*)?('[^'\n]+'|"[^"\n]+"))re",
                          slot, {}, {"set password"}});
  as(Class::SqlPassword);
  // A line of output that quotes a credential after words that name it and a colon
  // (`token rejected: V`, `Invalid API key provided: V`): random text only.
  valued.push_back(Valued{R"re((?i:password|passwd|token|secret|api[ _-]?key|credential)[^\n:]{0,40}:[\t ]+([A-Za-z0-9_~+/=.-]{10,}))re",
                          Place::Label, {}, {"password", "passwd", "token", "secret", "api key", "api_key", "api-key", "apikey", "credential"}});
  as(Class::OutputSecret);
  // Git's prompt for a password over HTTPS, answered on its line (`Password for
  // 'https://ci@git.example.org': V`): the URL's colon stands between the name and the value,
  // and what is typed there is the password, as a slot holds it.
  valued.push_back(Valued{R"re((?i:password|passphrase|token) for '[^'\n]{1,200}':[\t ]+([^\t\n ]+))re", Place::Slot, {},
                          {"password for", "passphrase for", "token for"}});
  as(Class::OutputSecret);
  // A credential given in brackets right after its name, as a sentence gives one aside (`the
  // password (Cosmos*1136) is in the vault`): a label's. (The closing bracket goes to the judge
  // with it, a `.` before it being the password's and no sentence's stop; a record keeps it.)
  valued.push_back(Valued{R"re((?i:password|passwd|passphrase|token|secret|api[ _-]?key)[\t ]+\(([^()\t\n ]{6,}\)))re",
                          Where([](std::string_view, std::string_view, std::string_view v) -> std::optional<Candidate> {
                            return Candidate{v, Place::Label, v.substr(0, v.size() - 1)};
                          }),
                          {}, {"password", "passwd", "passphrase", "token", "secret", "api key", "api_key", "api-key", "apikey"}});
  as(Class::NamedSecret);
  // A shell of structured data pipes a string itself: `"V" | x login --password-stdin`.
  valued.push_back(Valued{R"re((?:^|[\n;&|(][\t ]*)('[^'\n]+'|"(?:[^"\\\n]|\\.)+")[\t ]*\|[\t ]*(?:[^\n;&|]*?[\t /])?)re" + reader,
                          slot, {}, reader_needles});
  valued.push_back(Valued{command + R"re((?:[^\n;&|]*?[\t /])?)re" + reader + R"re([^\n;&|]*?<<<[\t ]*()re" + value + ")",
                      slot, {}, {"<<<"}});

  as(Class::FedSecret);
  // A URL's password, whatever it holds, up to the last @ before the host: scheme://user:PW@
  // (the user holds no / or bracket, so `https://host/a:b@c` is a path and
  // `scheme://[[user][:pass]@]host` a syntax). A port and a path
  // (`http://localhost:5173/@vite/client`) is no password, and neither is a placeholder: a mask
  // or a template (`<password>`, `****`, `{{pw}}`, `[PASSWORD]`), one character over and over, or
  // the word that names what stands there (`user:password@`). The pattern itself passes over a
  // port and a path and a template or a mask that begins with two brackets or stars, so a URL
  // within them is still read (`s://:{{t://:pw@`); one bracket or star before a letter, a digit
  // or a password's symbol is the judge's to tell (`{password}` is a template, `*Salmon7834` a
  // password).
  valued.push_back(Valued{R"re(\b[A-Za-z][A-Za-z0-9+.-]*://[^\t\n\x0B\f\r /?#:\[\]]*:((?:[^\t\n\x0B\f\r <{\[*0-9]|[{\[*][A-Za-z0-9!#&+.=?^_~-])[^\t\n\x0B\f\r ]*|[0-9]+(?:[^\t\n\x0B\f\r 0-9/?#][^\t\n\x0B\f\r ]*)?)@)re",
                      Where([](std::string_view, std::string_view, std::string_view v) -> std::optional<Candidate> {
                        // (The word in one case only: `PWd` is refused in a write, so a record
                        // withholds it.)
                        const bool one_case = std::all_of(v.begin(), v.end(), ascii::is_lower) ||
                                              std::all_of(v.begin(), v.end(), ascii::is_upper);
                        if (one_case && ascii::one_of_lowered(v, {"pass", "pwd", "pw"})) return std::nullopt;
                        // (The URL's syntax says a password stands there, whatever it holds.)
                        return Candidate{v, Place::Format};
                      }), {}, {"://"}});
  // A URL's user that looks like a token: a run of 20 or more letters and digits.
  // (Sentry's address holds the project's public key there: `https://<key>@o1.ingest.sentry.io`.)
  valued.push_back(Valued{
      R"re(\b[A-Za-z][A-Za-z0-9+.-]*://([A-Za-z0-9_-]*[A-Za-z0-9]{20}[A-Za-z0-9_-]*)(?::[^\t\n\x0B\f\r /?#@'"]*)?@)re",
      Where([](std::string_view t, std::string_view, std::string_view v) -> std::optional<Candidate> {
        const auto end = static_cast<std::size_t>(v.data() - t.data()) + v.size();
        const std::string_view host = t.substr(end, t.find_first_of(" \t\n/'\"", end) - end);
        if (host.find("sentry") != std::string_view::npos) return std::nullopt;
        return Candidate{v, Place::Generated};
      }),
      {}, {"://"}});
  as(Class::UrlPassword);
  // An Authorization credential after Bearer or Basic, random-looking or not.
  valued.push_back(Valued{R"re(\b(?:)re" + any_case("bearer") + "|" + any_case("basic") +
                          R"re()[\t ]+([A-Za-z0-9._~+/-]{16,}=*))re",
                      slot, {}, {"bearer", "basic"}});
  // An Authorization or Proxy-Authorization header's value, whatever its scheme: what follows
  // the scheme word, to the end of the header (a quote, a shell operator or the end of the
  // line); a single word with no scheme before it when it is 16 characters or more, so that
  // `grep -rn Authorization: src/` stays.
  {
    const std::string authorization = "\\b" + any_case("authorization");
    const std::string header_colon = R"re(["']?[\t ]*:[\t ]*["']?)re";
    const std::string header_char = R"re((?:[^\t\n\x0B\f\r '"`;&|<>\\]|\\.))re";
    const std::string header_word = header_char + "+";
    valued.push_back(Valued{authorization + header_colon + "[A-Za-z][A-Za-z0-9_.+-]*[\\t ]+(" + header_word +
                            "(?:[\\t ]+" + header_word + ")*)",
                        slot, {}, {"authorization"}});
    valued.push_back(Valued{authorization + header_colon + "((?:" + header_char + "){16,})", slot, {},
                            {"authorization"}});
  }
  as(Class::BearerToken);
  // The key of an Azure connection string, to the ; that ends it.
  valued.push_back(Valued{R"re(\b(?:)re" + any_case("accountkey") + "|" + any_case("sharedaccesskey") +
                          R"re()[\t ]*=[\t ]*()re" + marker + R"re([^\t\n\x0B\f\r ;'"`]*|[^\t\n\x0B\f\r ;'"`]+))re",
                      slot, {}, {"accountkey", "sharedaccesskey"}});
  as(Class::NamedSecret);
  // Webhook addresses whose path is their secret.
  for (std::string_view hook : kWebhooks) valued.push_back(Valued{std::string(hook), Place::Generated, {}, {"hook"}});
  as(Class::WebhookUrl);

  // Credentials their context or their own form marks, beyond a name joined to its value:
  {
    const std::size_t from = valued.size();
    // A generated value under a name that marks a secret, with a colon, whatever the name ends
    // in (`secret_key_base: <hex>`, `"jwtSecretValue": "<random>"`), and under a name of parts
    // that ends in `key` (`DD-APPLICATION-KEY: <hex>`, `x-functions-key: <random>`).
    // (Only a value of 16 or more such characters can count: the pattern says so, and is rarely
    // run over prose.)
    const std::string generated = "(" + marker + "|[A-Za-z0-9+/=_.~-]{16,})";
    valued.push_back(Valued{colon_start + names.any + R"re(\\?["']?)re" + sep_colon + "[\"']?" + generated,
                            Where([](std::string_view t, std::string_view w, std::string_view v) {
                              std::optional<Candidate> c = named_where(t, w, v);
                              if (c) c->place = generated_under(name_before(w, v));
                              return c;
                            })});
    gate(from, std::vector<std::string>(std::begin(kNeedles), std::end(kNeedles)));
    valued.push_back(Valued{R"re((?:^|[\t\n\x0B\f\r ({\[,;"'])(?:[A-Za-z0-9]+[_.-])+(?:[Kk]ey|KEY)["']?[\t ]*:[\t ]*["']?)re" +
                                generated,
                            Where([](std::string_view, std::string_view w, std::string_view v) {
                              return std::optional<Candidate>(Candidate{v, generated_under(name_before(w, v))});
                            }),
                            {}, {"key"}});
    // A typed declaration (`export const STRIPE_KEY: string = "V"`, `val apiToken: String = "V"`):
    // a name that marks a secret, or a name that ends in `key`
    // given a quoted password or random text.
    const std::string type = R"re((?:&(?:'[a-z]+[\t ]+)?)?[A-Za-z_][A-Za-z0-9_.]*(?:<[^<>=\n]*>|\[[^\[\]=\n]*\])?\??)re";
    const std::string typed = R"re([\t ]*:[\t ]*)re" + type + R"re((?:[\t ]*\|[\t ]*)re" + type + R"re()*[\t ]*=[\t ]*)re";
    valued.push_back(Valued{unquoted_start + names.any + typed + "(" + value + ")",
                            Where([](std::string_view t, std::string_view w, std::string_view v) -> std::optional<Candidate> {
                              const std::optional<Place> place = name_place(leading_name(w), Place::Code);
                              if (!place) return std::nullopt;
                              const auto at = static_cast<std::size_t>(v.data() - t.data());
                              const bool quoted = v.front() == '"' || v.front() == '\'';
                              return Candidate{quoted || *place != Place::Code ? v : expression_at(t, at), *place, v};
                            })});
    gate(from, std::vector<std::string>(std::begin(kNeedles), std::end(kNeedles)));
    valued.push_back(Valued{unquoted_start + "(?:[A-Za-z0-9]+[_.-])+(?:[Kk]ey|KEY)" + typed + "(" + quoted_nonempty + ")",
                            Where([](std::string_view, std::string_view w, std::string_view v) {
                              return names_no_key(leading_name(w)) ? std::nullopt : std::optional<Candidate>(Candidate{v, Place::Position});
                            }),
                            {}, {"key"}});
    // A configuration's directive that names a password, alone on its line with its value (or
    // behind a comment's mark, a doc comment's or a list's among them, or in a note's code marks) or set by a command (`requirepass V`,
    // `rootpw V`, `bindpw V`, `CONFIG SET requirepass V`): a word that ends in pass or pw, not a
    // filter's or a program's (`lowpass 3000`, `multipass`). (Alone on its line, the value runs
    // to the line's end, brackets and shell operators inside its word and all:
    // `# requirepass B8u&HL=jsLEM9`.) The directives a server names so are read anywhere.
    valued.push_back(Valued{R"re((?m:(?:^[\t ]*(?:(?:#|;|//[/!]?|--|\*)[\t ]*)?|`|[\t ](?:CONFIG|[Cc]onfig)[\t ]+(?:SET|[Ss]et)[\t ]+)[a-z][a-z_]*(?:pass|pw)[\t ]+([^\t\n\x0B\f\r '"`]+|)re" +
                                value + R"re()[\t ]*(?:\r?$|[;&|'"`])|[\t (](?:requirepass|masterauth|rootpw|bindpw)[\t ]+()re" +
                                value + "))",
                            Where([](std::string_view, std::string_view w, std::string_view v) -> std::optional<Candidate> {
                              const std::string_view name = name_before(w, v);
                              for (std::string_view part : {"bypass", "compass", "passpass", "lowpass", "highpass", "bandpass",
                                                            "allpass", "multipass", "onepass", "twopass", "firstpass", "secondpass",
                                                            "surpass", "overpass", "underpass", "trespass", "encompass"})
                                if (name.ends_with(part)) return std::nullopt;
                              return Candidate{v, Place::Argument};
                            }),
                            {}, {"pass", "pw"}});
    // A signed URL's signature (`?...&sig=V`, `X-Amz-Signature=V`, `Signature=V`).
    valued.push_back(Valued{R"re([?&](?:[A-Za-z]+-)*(?:[Ss]ig|SIG|[Ss]ignature|SIGNATURE)=([^\t\n\x0B\f\r &#"'<>`]+))re",
                            Place::Generated, {}, {"sig"}});
    as(Class::NamedSecret);
    // A token by position where a command logs in with one (`vault login V`), or a random one
    // after any tool's login.
    valued.push_back(Valued{command + R"re((?:vault|bao)[\t ]+login(?:[\t ]+-[A-Za-z-]+(?:=[^\t\n\x0B\f\r ]*)?)*[\t ]+()re" +
                                tool_value + ")",
                            Place::Argument, {}, {"vault", "bao"}});
    valued.push_back(Valued{command + R"re([A-Za-z0-9_.-]+(?:[\t ]+[a-z]+)?[\t ]+(?:login|signin|unlock)(?:[\t ]+-[A-Za-z-]+(?:=[^\t\n\x0B\f\r ]*)?)*[\t ]+["']?([A-Za-z0-9][A-Za-z0-9+/=_.~-]{15,}))re",
                            Place::Label, {}, {"login", "signin", "unlock"}});
    as(Class::PositionalPassword);
    // A .pgpass line on its own: host:port:database:user:password, the port a number or `*`. The
    // password is the rest of the line, colons and all, as libpq reads it (`\:` is only the
    // escape the file's own format allows).
    valued.push_back(Valued{R"re((?m:^[\t ]*[^\t\n\x0B\f\r :#'"]+:(?:[0-9]+|\*):[^\t\n\x0B\f\r :'"]+:[^\t\n\x0B\f\r :'"]+:()re" + marker +
                                R"re(|(?:[^\t\n\x0B\f\r \\]|\\.)+)[\t ]*\r?$))re",
                            Place::Argument, {}, {":"}});
    as(Class::PasswordFile);
    // Oracle's JDBC form, user/password@host after the driver's colon
    // (`jdbc:oracle:thin:scott/V@db:1521:ORCL`).
    valued.push_back(Valued{R"re(\b[Jj][Dd][Bb][Cc]:[A-Za-z0-9]+(?::[A-Za-z0-9]+)*:[A-Za-z_][A-Za-z0-9_.$#-]*/("[^"\n]+"|[^\t\n\x0B\f\r /:'"()]+)@)re",
                            Place::Argument, {}, {"jdbc:"}});
    as(Class::UserPassword);
    // A query's `appid`, as some weather and map services name their key.
    valued.push_back(Valued{R"re([?&]appid=([^\t\n\x0B\f\r &#"'<>`]+))re", Place::Generated, {}, {"appid="}});
    as(Class::NamedSecret);
    // A line of a user list that gives each user's password in quotes after the user's
    // (`"app" "V"`, pgbouncer's userlist.txt).
    valued.push_back(Valued{R"re((?m:^[\t ]*"[^"\n]+"[\t ]+"([^"\n]+)"[\t ]*\r?$))re", Place::Position, {}, {"\" \""}});
    as(Class::PasswordFile);
    // A private key as JSON writes one (a JWK's private members: `"d"`, the primes and their
    // exponents, an octet key's `"k"`, whether or not the object's end is in the text: a text cut
    // after them, a key a string in code goes on with), and PuTTY's private lines.
    valued.push_back(Valued{R"re("(?:d|p|q|dp|dq|qi|k)"[\t ]*:[\t ]*"([A-Za-z0-9_-]{32,})")re", Place::Generated,
                            R"re(\{[^{}]*"kty"[^{}]*\}?)re", {"\"kty\""}});
    valued.push_back(Valued{R"re((?m:Private-Lines:[\t ]*[0-9]+\r?\n([A-Za-z0-9+/=]{16,}(?:\r?\n[A-Za-z0-9+/=]+\r?$)*)))re", Place::Format,
                            {}, {"private-lines"}});
    valued.push_back(Valued{R"re(Private-MAC:[\t ]*([0-9a-fA-F]{32,}))re", Place::Format, {}, {"private-mac"}});
    as(Class::PrivateKey);
    // A bot's token in a URL's path (`https://api.telegram.org/bot<id>:<token>/getMe`).
    valued.push_back(Valued{R"re(/bot[0-9]{6,}:([A-Za-z0-9_-]{20,}))re", Place::Format, {}, {"/bot"}});
    // An application's key as Laravel writes one: `base64:` and 32 random bytes in base64 (43
    // characters and a `=`), whatever name or sentence stands before it.
    valued.push_back(Valued{R"re(\bbase64:([A-Za-z0-9+/]{43})=)re", Place::Format, {}, {"base64:"}});
    as(Class::TokenPrefix);
  }

  // Tokens whose prefix says what they are.
  {
    std::vector<std::string> prefixed, prefixes;
    for (const TokenPrefix& t : kTokenPrefixes) {
      prefixed.push_back(std::string(t.prefix) + std::string(t.body) + "{" + std::to_string(t.least) + ",}");
      prefixes.emplace_back(t.prefix);
    }
    // Every match begins with a prefix: the prefixes alone are what a text must hold (the whole
    // alternation, each prefix joined to its wide class, yields no atom at all).
    whole.push_back(Whole{"\\b" + alternatives(prefixed), Class::TokenPrefix, alternatives(prefixes)});
    // A Discord bot's token: its id in base64, a time stamp and a signature, joined by dots.
    whole.emplace_back(R"re(\b[MNO][A-Za-z0-9_-]{23,27}\.[A-Za-z0-9_-]{6,7}\.[A-Za-z0-9_-]{27,40}\b)re", Class::TokenPrefix);
  }
  // A private key in base64 that says what it is: a PEM block encoded again, as kubeconfig's
  // `client-key-data` and a Kubernetes secret's `tls.key` hold one (`LS0tLS1CRUdJTi...` and
  // ` PRIVATE KEY` at any of base64's three alignments), and a key's DER form by its first bytes
  // (PKCS #8 `MII...IBADAN`, an encrypted one's PBES2, PKCS #1 RSA `MII...IBAAK` and a small key's `IBAAJ`, SEC1 EC,
  // Ed25519), its lines of base64 whole. A public key or a certificate begins otherwise.
  whole.emplace_back(R"re(LS0tLS1CRUdJTi[A-Za-z0-9+/]{0,40}?(?:SVZBVEUgS0VZ|UklWQVRFIEtFWS|UFJJVkFURSBLRVk)[A-Za-z0-9+/=]*)re",
                     Class::PrivateKey);
  whole.emplace_back(R"re(\b(?:MII[A-Za-z0-9+/]{3}IBADAN|MII[A-Za-z0-9+/]{5}BgkqhkiG9w0BBQ0w|MII[A-Za-z0-9+/]{3}IBAA(?:K[BC]|J[A-Za-z0-9+/])|)re"
                     R"re(MHcCAQEEI|MIG[A-Za-z0-9+/]AgEBBD|MIG[A-Za-z0-9+/]AgEAMBMGByqGSM49|MC4CAQAwBQYDK2Vw)[A-Za-z0-9+/=]*)re"
                     R"re((?:\r?\n[A-Za-z0-9+/=]+)*)re",
                     Class::PrivateKey);
  // Tokens by their look alone are found without a pattern (value_shape::each_token_run).

  Shapes out;
  for (Whole& w : whole)
    out.push_back(std::make_unique<const Shape>(w.cls, std::move(w.pattern), false, w.place, nullptr, "",
                                                std::vector<std::string>{}, std::string(), std::move(w.filter)));
  // A pattern that reads a credential's name, with the name read as another pattern: as any name
  // (which finds the same value within a match of the whole), or as any name that holds one of the
  // words every credential's name holds (which matches wherever the whole does, and more, in a
  // far smaller program: what a pass over every pattern at once asks).
  auto with_names = [&](const std::string& pattern, const std::string& generic) {
    std::string out = pattern;
    bool named = false;
    for (const std::string* name : {&names.option, &names.any, &names.ending}) {
      const std::string replacement = name == &names.option ? "(?:-" + generic + ")" : generic;
      for (std::size_t at = out.find(*name); at != std::string::npos; at = out.find(*name, at + replacement.size())) {
        out.replace(at, name->size(), replacement);
        named = true;
      }
    }
    return named ? out : std::string();
  };
  std::vector<std::string> needles;
  for (std::string_view needle : kNeedles) needles.push_back(any_case(needle));
  const std::string any_name = "(?:" + nc + "+)";
  const std::string needled_name = "(?:" + nc + "*" + alternatives(needles) + nc + "*)";
  // Where a shape's searched text begins with one of these, each of which takes one character
  // that is no name's or nothing at the text's start (checked byte by byte in the tests), and a
  // credential's name made of a name's characters alone.
  const std::string leads[] = {unquoted_start, colon_start, R"re(["'])re", "\"", "'",
                               R"re((?:^|[\t\n\x0B\f\r ({\[,;`]))re", R"re((?:^|[\t\n\x0B\f\r '"(=]))re"};
  std::vector<const std::string*> plain_names;
  for (const std::string* name : {&names.any, &names.ending, &names.option})
    if (only_name_characters(*name)) plain_names.push_back(name);
  auto lead_of = [&](const std::string& searched) -> std::optional<Shape::Lead> {
    for (const std::string* name : plain_names) {
      const std::size_t at = searched.find(*name);
      if (at != std::string::npos && at > 0 &&
          std::find(std::begin(leads), std::end(leads), searched.substr(0, at)) != std::end(leads))
        return Shape::Lead{at, name->size()};
    }
    return std::nullopt;
  };
  for (Valued& v : valued) {
    std::string capture = with_names(v.pattern, any_name), filter = with_names(v.pattern, needled_name),
                scope_capture = v.scope.empty() ? std::string() : with_names(v.scope, any_name);
    const std::optional<Shape::Lead> lead = lead_of(v.scope.empty() ? v.pattern : v.scope);
    out.push_back(std::make_unique<const Shape>(v.cls, std::move(v.pattern), true, v.how.place, v.how.where,
                                                std::move(v.scope), std::move(v.needles), std::move(capture),
                                                std::move(filter), std::move(scope_capture), lead));
  }
  return out;
}

namespace {

const re2::RE2& name_pattern() {
  static const re2::RE2 pattern(credential_names().any, re2::RE2::Quiet);
  return pattern;
}

}  // namespace

bool may_mark_secret(std::string_view word) {
  static const ascii::WordSet needles(std::begin(kNeedles), std::end(kNeedles));
  return needles.held_in(word);
}

std::span<const std::string_view> secret_needles() { return kNeedles; }

bool marks_secret(std::string_view name) {
  if (name.empty() || name.front() == '-' || !may_mark_secret(name) || !std::all_of(name.begin(), name.end(), is_name_char))
    return false;
  // The words of sentences that speak of credentials, answered without the pattern.
  if (ascii::one_of_lowered(name, {"password", "passwd", "token", "secret", "credential", "credentials", "creds", "auth", "pwd",
                                   "passphrase"}))
    return true;
  if (ascii::one_of_lowered(name, {"passwords", "tokens", "secrets", "key", "keys", "author", "authors", "keyboard", "tokenizer",
                                   "secretary", "passage"}))
    return false;
  return re2::RE2::FullMatch(re2::StringPiece(name.data(), name.size()), name_pattern());
}

bool names_no_credential(std::string_view word) { return names_no_key(word) || names_setting(word); }

std::optional<judge::Place> name_place(std::string_view name, judge::Place slot) {
  const EndParts parts = end_parts(name);
  const std::string_view first = parts.first, last = parts.last;
  if (names_setting_part(last)) return std::nullopt;
  // A name that says its value is public (`NEXT_PUBLIC_STRIPE_KEY`, `publishableKey`) names none.
  if (ascii::find_lowered(name, "public") != std::string_view::npos || ascii::find_lowered(name, "publishable") != std::string_view::npos)
    return std::nullopt;
  for (const char* part : kSwitches)
    if (first == part) return std::nullopt;
  for (const char* part : kActions)
    if (first == part) return judge::Place::Label;
  for (const char* part : kProgram)
    if (last == part) return judge::Place::Label;
  return slot;
}

Shape::Shape(Class cls, std::string pattern, bool value_group, judge::Place place, Where where, std::string scope,
             std::vector<std::string> needles, std::string capture, std::string filter, std::string scope_capture,
             std::optional<Lead> lead)
    : cls_(cls),
      pattern_text_(std::move(pattern)),
      scope_text_(std::move(scope)),
      capture_text_(std::move(capture)),
      filter_text_(std::move(filter)),
      scope_capture_text_(std::move(scope_capture)),
      value_group_(value_group),
      place_(place),
      where_(where),
      needles_(std::move(needles)),
      lead_(lead) {}

Shape::~Shape() = default;

Needles::Needles(const Shapes& shapes) {
  for (const auto& shape : shapes) {
    std::vector<std::size_t> ids;
    for (const std::string& needle : shape->needles()) {
      auto at = std::find(needles_.begin(), needles_.end(), needle);
      if (at == needles_.end()) at = needles_.insert(needles_.end(), needle);
      ids.push_back(static_cast<std::size_t>(at - needles_.begin()));
    }
    of_shape_.push_back(std::move(ids));
  }
  // Needles of one byte by that byte; longer ones by their first two bytes, in one flat table.
  // (Counted first, then placed: one table of starts and one of ids, built in two passes.)
  pair_start_.assign((1 << 16) + 1, 0);
  for (std::size_t i = 0; i < needles_.size(); ++i) {
    const std::string& n = needles_[i];
    if (n.size() == 1) single_[static_cast<unsigned char>(n[0])].push_back(i);
    if (n.size() >= 2) ++pair_start_[pair_of(n[0], n[1]) + 1];
  }
  for (std::size_t k = 1; k < pair_start_.size(); ++k) pair_start_[k] += pair_start_[k - 1];
  pair_ids_.resize(pair_start_.back());
  std::vector<std::uint32_t> next(pair_start_.begin(), pair_start_.end() - 1);
  for (std::size_t i = 0; i < needles_.size(); ++i) {
    const std::string& n = needles_[i];
    if (n.size() >= 2) pair_ids_[next[pair_of(n[0], n[1])]++] = static_cast<std::uint32_t>(i);
  }
}

std::vector<bool> Needles::wanted(std::string_view lowered) const {
  // At each byte, only the needles that start with it and the byte after are compared: few.
  std::vector<unsigned char> held(needles_.size(), 0);
  const std::size_t size = lowered.size();
  for (std::size_t at = 0; at < size; ++at) {
    for (std::size_t id : single_[static_cast<unsigned char>(lowered[at])]) held[id] = 1;
    if (at + 1 >= size) break;
    const std::size_t pair = pair_of(lowered[at], lowered[at + 1]);
    for (std::uint32_t k = pair_start_[pair]; k < pair_start_[pair + 1]; ++k) {
      const std::uint32_t id = pair_ids_[k];
      const std::string& needle = needles_[id];
      if (!held[id] && needle.size() <= size - at &&
          lowered.substr(at + 2, needle.size() - 2) == std::string_view(needle).substr(2))
        held[id] = 1;
    }
  }
  std::vector<bool> out;
  out.reserve(of_shape_.size());
  for (const auto& ids : of_shape_)
    out.push_back(ids.empty() || std::any_of(ids.begin(), ids.end(), [&](std::size_t id) { return held[id] != 0; }));
  return out;
}

bool Shape::ready() const {
  if (compiled_.load(std::memory_order_acquire)) return ok_;
  std::call_once(once_, [this] {
    auto compiled = [](const std::string& text) {
      re2::RE2::Options options(re2::RE2::Quiet);
      options.set_max_mem(64 << 20);
      return std::make_unique<const re2::RE2>(text, options);
    };
    pattern_ = compiled(pattern_text_);
    if (!scope_text_.empty()) scope_ = compiled(scope_text_);
    if (!capture_text_.empty()) capture_ = compiled(capture_text_);
    if (!scope_capture_text_.empty()) scope_capture_ = compiled(scope_capture_text_);
    ok_ = pattern_->ok() && (!scope_ || scope_->ok()) && (!capture_ || capture_->ok()) &&
          (!scope_capture_ || scope_capture_->ok());
    compiled_.store(true, std::memory_order_release);
  });
  return ok_;
}

}  // namespace lorimet::guard::record_shapes
