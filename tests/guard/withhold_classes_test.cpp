// Credentials by class, whatever the tool is called. Commands are built from made-up tool names
// crossed with each form a class of credential takes and a random secret: a record keeps none
// of the secret, and a put (its key and value checked as a write is) is refused for it, naming a
// class a write is refused for. Harmless commands are built from the same tools (numbers, ports,
// paths, URLs and plain words after the same options and names): a record keeps them word for
// word and a put stores them. The rounds are seeded, so a failure names the command that shows
// it. A small table of real tools shows the classes on commands people type, and a table of
// memory values written apart from the classes (tests/guard/data/harmless_memory.txt) is stored
// whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <optional>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "app/guard/classes.hpp"
#include "app/guard/secrets.hpp"
#include "app/guard/shell_words.hpp"

namespace withhold_classes_test {
namespace {

using lorimet::guard::secrets::Allow;
using lorimet::guard::secrets::check_all;
using lorimet::guard::secrets::client_name;
using lorimet::guard::secrets::Field;
using lorimet::guard::secrets::kUnnamedClient;
using lorimet::guard::secrets::kWithheld;
using lorimet::guard::secrets::withhold;

// Words a made-up name must not hold: what the classes read as a credential's context, and the
// tools some rows of the fallback table name.
constexpr std::string_view kBanned[] = {
    "us",  "pas", "pw", "key", "aut", "log", "sig", "tok", "sec", "cre",  "cry", "ali", "hos", "sql",
    "red", "mon", "zip", "rar", "ld", "smb", "net", "my",  "mar", "htt",  "ech", "gre", "sor", "hea",
    "tai", "cat", "fin", "sed", "awk", "ssh", "set", "env", "sud", "psk", "id", "acc", "rol", "pri"};

// Real tools a made-up name must not be: the wrappers a command's tool stands behind, and the
// searches whose words are patterns.
constexpr std::string_view kTools[] = {"time", "nice", "more", "less", "paste", "fold", "rev", "tac"};

// A secret as the command spells it and as the shell reads it.
struct Secret {
  std::string written, value;
};

class Maker {
 public:
  explicit Maker(std::uint64_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool coin() { return below(2) == 0; }
  template <class T>
  const T& pick(const std::vector<T>& from) {
    return from[below(from.size())];
  }

  // A made-up word of two to four syllables.
  std::string word() {
    constexpr std::string_view consonants = "bdfgklmnprstvz", vowels = "aeiou";
    while (true) {
      std::string out;
      for (std::size_t i = 0, n = 2 + below(3); i < n; ++i) {
        out += consonants[below(consonants.size())];
        out += vowels[below(vowels.size())];
      }
      const bool banned =
          std::any_of(std::begin(kBanned), std::end(kBanned), [&](std::string_view b) { return out.find(b) != std::string::npos; }) ||
          std::any_of(std::begin(kTools), std::end(kTools), [&](std::string_view t) { return out == t; });
      if (!banned) return out;
    }
  }
  std::string tool() {
    switch (below(3)) {
      case 0:
        return word();
      case 1:
        return word() + "-" + word();
      default:
        return "/opt/" + word() + "/bin/" + word();
    }
  }
  std::string upper(std::string w) {
    for (char& c : w)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return w;
  }
  std::string capitalised(std::string w) {
    w[0] = static_cast<char>(w[0] - 'a' + 'A');
    return w;
  }

  // 10 to 24 characters that mix capitals, small letters and digits as a generated password
  // does; now and then symbols too, and then the command quotes it.
  Secret secret() {
    constexpr std::string_view capitals = "ABCDEFGHJKLMNPQRSTUVWXYZ", smalls = "abcdefghijkmnopqrstuvwxyz",
                               digits = "23456789", symbols = "!#%+=^~@*.";
    const std::string_view kinds[] = {capitals, smalls, digits};
    std::string out;
    // A capital, a digit and a small letter at the start: the value reads as random, not as a
    // word and a number.
    out += capitals[below(capitals.size())];
    out += digits[below(digits.size())];
    out += smalls[below(smalls.size())];
    const bool with_symbols = below(4) == 0;
    for (std::size_t i = 3, n = 10 + below(15); i < n; ++i) {
      if (with_symbols && below(5) == 0) {
        out += symbols[below(symbols.size())];
      } else {
        const std::string_view kind = kinds[below(3)];
        out += kind[below(kind.size())];
      }
    }
    return {with_symbols ? "'" + out + "'" : out, out};
  }

  // A password as people make one: a word, a number and now and then a symbol after them or
  // standing for a letter (`Harbor2025!`, `B@seball77`).
  Secret people_password() {
    static const std::vector<std::string> words = {"summer", "harbor", "dragon", "monkey", "baseball", "sunshine",
                                                   "winter", "falcon", "princess", "starwars", "shadow", "football"};
    std::string out = capitalised(pick(words));
    if (coin()) {
      for (char& c : out)
        if ((c == 'a' || c == 'o' || c == 's') && coin()) c = c == 'a' ? '@' : c == 'o' ? '0' : '$';
    }
    out += std::to_string(below(2) == 0 ? 1990 + below(36) : 1 + below(99));
    if (coin() || out.find_first_of("@$0") == std::string::npos) out += "!#*@"[below(4)];
    return {"'" + out + "'", out};
  }
  // A passphrase: made-up words joined by a dash, an underscore or a dot with a number at the end
  // (`tova-lemi-raku42`), or four or five between blanks and a number, quoted. (Two words and a
  // short number joined by a dot read as a member in code, `secret.base32`: three words then.)
  Secret passphrase() {
    std::string out;
    if (coin()) {
      const char joiner = "-_."[below(3)];
      for (std::size_t i = 0, n = (joiner == '.' ? 3 : 2) + below(3); i < n; ++i) out += (i > 0 ? std::string(1, joiner) : "") + word();
      out += std::to_string(10 + below(9990));
      return {out, out};
    }
    for (std::size_t i = 0, n = 4 + below(2); i < n; ++i) out += word() + " ";
    out += std::to_string(1 + below(99));
    return {"'" + out + "'", out};
  }
  // A password of plain words in lower case, as people make one (`correcthorse`): only a place
  // that always holds a password (a URL's user part) tells it from words.
  Secret words_password() {
    std::string out = word() + word();
    return {out, out};
  }
  // Any of the three kinds.
  Secret any_secret() {
    switch (below(4)) {
      case 0:
        return people_password();
      case 1:
        return passphrase();
      default:
        return secret();
    }
  }

  // A name that marks a secret, in one of the spellings names take: the word in capitals (U),
  // capitalised (C) or as it is, and the credential's word after it.
  std::string name() {
    static constexpr std::pair<char, std::string_view> spellings[] = {
        {'U', "_PASSWORD"}, {'U', "_TOKEN"}, {'C', "Password"}, {'-', "_pw"},    {'U', "_SECRET"},
        {'-', "_api_key"},  {'-', "Passphrase"}, {'U', "_AUTH"}, {'-', "-creds"}, {'U', "_PASS"}};
    const std::string w = word();
    const auto& [spelling, suffix] = spellings[below(std::size(spellings))];
    return (spelling == 'U' ? upper(w) : spelling == 'C' ? capitalised(w) : w) + std::string(suffix);
  }
  std::string user() { return coin() ? word() : "svc_" + word(); }
  std::string host() { return word() + "." + word() + ".example"; }
  std::string number() { return std::to_string(1 + below(65535)); }
  std::string path() {
    switch (below(3)) {
      case 0:
        return "/etc/" + word() + "/" + word() + ".conf";
      case 1:
        return "./" + word();
      default:
        return "~/.config/" + word() + "/" + word() + ".json";
    }
  }

 private:
  std::mt19937_64 rng_;
};

// One built case: the command and, for a credential, the secrets it holds. A password of plain
// words in a place that always holds one is withheld by a record, but no word is evidence a
// write is refused for: a put stores it.
struct Built {
  std::string form, text;
  std::vector<std::string> secrets;
  bool words = false;
};

using Form = std::function<Built(Maker&)>;

// A form whose command holds one secret of any kind: `spell` writes the command around it.
Form one_secret(std::function<std::string(Maker&, const Secret&)> spell) {
  return [spell = std::move(spell)](Maker& m) {
    const Secret s = m.any_secret();
    return Built{"", spell(m, s), {s.value}};
  };
}

// Credentials a name marks, in whatever syntax joins the name and its value.
std::vector<std::pair<std::string, Form>> named_forms() {
  using S = const Secret&;
  return {
      {"NAME=V", one_secret([](Maker& m, S s) {
         const std::string n = m.name();
         return m.coin() ? n + "=" + s.written + " " + m.tool() + " " + m.word() : m.tool() + " " + n + "=" + s.written;
       })},
      {"--name V", one_secret([](Maker& m, S s) { return m.tool() + " --" + m.word() + "-password " + s.written + " " + m.word(); })},
      {"name V between shell words", one_secret([](Maker& m, S s) {
         return m.tool() + " " + m.word() + ".pdf " + m.name() + " " + s.written + " output " + m.word();
       })},
      {"bare word password V", one_secret([](Maker& m, S s) {
         return m.tool() + " " + m.word() + " connect " + m.word() + " password " + s.written;
       })},
      {"set -x NAME V", one_secret([](Maker& m, S s) {
         return m.pick(std::vector<std::string>{"set -x", "set -gx", "set -Ux", "set --export"}) + " " + m.name() + " " + s.written;
       })},
      {"ENV NAME V", one_secret([](Maker& m, S s) { return "ENV " + m.name() + " " + s.written; })},
      {"setx NAME V", one_secret([](Maker& m, S s) {
         return m.pick(std::vector<std::string>{"setx", "setenv"}) + " " + m.name() + " " + s.written;
       })},
      {"two quoted arguments", one_secret([](Maker& m, S s) {
         return m.tool() + " -c \"[Environment]::SetEnvironmentVariable('" + m.name() + "', '" + s.value + "', 'User')\"";
       })},
      {"name and value attributes", one_secret([](Maker& m, S s) {
         return "echo '<add key=\"" + m.capitalised(m.word()) + "Password\" value=\"" + s.value + "\"/>' >> " + m.word() + ".config";
       })},
      {"name and value members", one_secret([](Maker& m, S s) {
         return m.tool() + " --env '{\"name\": \"" + m.name() + "\", \"value\": \"" + s.value + "\"}'";
       })},
      {"Name: V", one_secret([](Maker& m, S s) {
         return m.tool() + " -H '" + m.capitalised(m.word()) + "-Token: " + s.value + "' " + m.host();
       })},
  };
}

// A user and a password given together, whatever the options' order.
std::vector<std::pair<std::string, Form>> user_forms() {
  using S = const Secret&;
  auto filler = [](Maker& m) {
    switch (m.below(4)) {
      case 0:
        return "-h " + m.host();
      case 1:
        return "--port " + m.number();
      case 2:
        return std::string("-v");
      default:
        return m.word();
    }
  };
  return {
      {"user option and password option", one_secret([filler](Maker& m, S s) {
         const std::string u = m.user();
         const std::string user = m.pick(std::vector<std::string>{"-u " + u, "-U " + u, "-l " + u, "--user " + u, "--user=" + u,
                                                                  "--username " + u, "--login " + u, "user " + u, "-u" + u});
         const std::string option = m.pick(std::vector<std::string>{"-p", "-P", "-pw", "-w", "-W", "-a", "-k", "-K"});
         const bool attached = option.size() == 2 && m.coin();
         const std::string password = attached ? option + s.written : option + " " + s.written;
         std::vector<std::string> words = {user, password, filler(m), filler(m)};
         std::shuffle(words.begin(), words.end(), std::mt19937_64(m.below(1000)));
         std::string text = m.tool();
         for (const std::string& w : words) text += " " + w;
         return text;
       })},
      {"user:password to a user's option", one_secret([](Maker& m, S s) {
         const std::string u = m.user();
         const std::string given = m.pick(std::vector<std::string>{"-u " + u + ":" + s.written, "-U '" + u + "%" + s.value + "'",
                                                                   "--user " + u + "," + s.written, "--login=" + u + ":" + s.written,
                                                                   "--" + m.word() + "-creds " + u + ":" + s.written});
         return m.tool() + " " + given + " " + m.host();
       })},
  };
}

// A secret fed to a command whose words speak of one.
std::vector<std::pair<std::string, Form>> fed_forms() {
  using S = const Secret&;
  auto receiver = [](Maker& m) {
    return m.tool() + " " +
           m.pick(std::vector<std::string>{"secret create " + m.word() + " -", m.word() + " login --password-stdin",
                                           "auth " + m.word(), "token set " + m.word(), "passwd " + m.user(), "key import",
                                           "credentials add " + m.word(), m.word() + " --with-token"});
  };
  return {
      {"echoed or printed into it", one_secret([receiver](Maker& m, S s) {
         return m.pick(std::vector<std::string>{"echo ", "echo -n ", "printf '%s' ", "printf "}) + s.written + " | " + receiver(m);
       })},
      {"a here-string", one_secret([receiver](Maker& m, S s) { return receiver(m) + " <<< " + s.written; })},
      {"a here-document", one_secret([receiver](Maker& m, S s) { return receiver(m) + " <<EOF\n" + s.value + "\nEOF"; })},
  };
}

// A password given by position in a command that creates or changes a user or a password,
// hashes one or connects using one.
std::vector<std::pair<std::string, Form>> positional_forms() {
  using S = const Secret&;
  return {
      {"user create NAME V", one_secret([](Maker& m, S s) {
         return m.tool() + " user " + m.pick(std::vector<std::string>{"create", "add", "new"}) + " " + m.user() + " " + s.written;
       })},
      {"user NAME V", one_secret([](Maker& m, S s) { return m.tool() + " user " + m.user() + " " + s.written + " /add"; })},
      {"using V", one_secret([](Maker& m, S s) {
         return m.tool() + " connect to " + m.word() + " user " + m.user() + " using " + s.written;
       })},
      {"a password hasher's argument", one_secret([](Maker& m, S s) {
         const std::string how =
             m.pick(std::vector<std::string>{"hash-password", "passwd -6", "pw -s SHA512-CRYPT -p", "set-password " + m.user()});
         return m.tool() + " " + how + " " + s.written;
       })},
      {"alias set NAME URL ACCESS SECRET", [](Maker& m) {
         const Secret access = m.secret(), secret = m.secret();
         return Built{"", m.tool() + " alias set " + m.word() + " https://" + m.host() + ":9000 " + access.written + " " + secret.written,
                      {access.value, secret.value}};
       }},
  };
}

// A password in a one-line program, an SQL statement or a Windows program's option: a call that
// hashes it or makes a user with it, a row given to a column that marks it.
std::vector<std::pair<std::string, Form>> code_forms() {
  using S = const Secret&;
  return {
      {"a hashing call in a one-line program", one_secret([](Maker& m, S s) {
         const std::string module = m.word();
         return m.pick(std::vector<std::string>{
             "python3 -c \"import " + module + "; print(" + module + ".hashpw(b'" + s.value + "', " + module + ".gensalt()))\"",
             "node -e \"console.log(require('" + module + "').hashSync('" + s.value + "', 12))\"",
             "python3 -c \"from " + module + " import make_password; print(make_password('" + s.value + "'))\""});
       })},
      {"a user made in a one-line program", one_secret([](Maker& m, S s) {
         return m.tool() + " shell -c \"" + m.capitalised(m.word()) + ".objects.create_" + m.pick(std::vector<std::string>{"user", "superuser"}) +
                "('" + m.user() + "', '" + m.word() + "@" + m.host() + "', '" + s.value + "')\"";
       })},
      {"an SQL row", one_secret([](Maker& m, S s) {
         const std::string column = m.pick(std::vector<std::string>{"password", "passwd", "api_token", "secret"});
         return m.tool() + " -c \"INSERT INTO " + m.word() + "s (name, " + column + ", " + m.word() + ") VALUES ('" + m.user() + "', '" +
                s.value + "', " + m.number() + ")\"";
       })},
      {"a Windows program's option", one_secret([](Maker& m, S s) {
         return m.word() + ".exe /" + m.pick(std::vector<std::string>{"password", "pass", "token"}) + ":" + s.written + " /server:" + m.host();
       })},
      {"a quoted string piped into a login", one_secret([](Maker& m, S s) {
         return "\"" + s.value + "\" | " + m.tool() + " login --password-stdin";
       })},
      {"a user whose name says user, then the password", one_secret([](Maker& m, S s) {
         return m.tool() + " " + m.pick(std::vector<std::string>{"passwd", "set-password", "user add", "users add"}) + " " +
                m.pick(std::vector<std::string>{"appuser", "svc_user", m.word() + "user"}) + " " + s.written;
       })},
  };
}

// A here-document, a here-string or a process substitution into a command that asks for a
// password, and a secret echoed into one.
std::vector<std::pair<std::string, Form>> asked_forms() {
  using S = const Secret&;
  auto asking = [](Maker& m) {
    const std::string u = m.user();
    return m.tool() + " " + m.pick(std::vector<std::string>{"-u " + u + " -p", "-W -U " + u, "-h " + m.host() + " -U " + u + " -W",
                                                           "--user " + u + " --password", "-p -u " + u + " " + m.word()});
  };
  return {
      {"a here-document into a command that asks", one_secret([asking](Maker& m, S s) {
         return asking(m) + " <<" + m.pick(std::vector<std::string>{"EOF", "'EOF'", "-EOF"}) + "\n" + s.value + "\nEOF";
       })},
      {"a here-string into a command that asks", one_secret([asking](Maker& m, S s) { return asking(m) + " <<< " + s.written; })},
      {"an echo into a command that asks", one_secret([asking](Maker& m, S s) { return "echo " + s.written + " | " + asking(m); })},
      {"a process substitution into a command about a login", one_secret([](Maker& m, S s) {
         return m.tool() + " " + m.pick(std::vector<std::string>{"login < <(echo " + s.written + ")",
                                                                "auth " + m.word() + " < <(printf '%s' " + s.written + ")",
                                                                "--password-file <(echo " + s.written + ")"});
       })},
  };
}

// A user and a password joined in one word, after other options or by position, and a password
// option that is a user option's twin.
std::vector<std::pair<std::string, Form>> joined_forms() {
  auto strong = [](Maker& m) { return m.coin() ? m.secret() : m.people_password(); };
  return {
      {"user%password after other options", [strong](Maker& m) {
         const Secret s = strong(m);
         return Built{"", m.tool() + " " + m.word() + " -" + m.pick(std::vector<std::string>{"l", "x", "c", "-map"}) + " " + m.user() + "%" + s.value +
                              " //" + m.host() + "/" + m.word(),
                      {s.value}};
       }},
      {"user:password by position", [strong](Maker& m) {
         const Secret s = strong(m);
         return Built{"", m.tool() + " " + m.pick(std::vector<std::string>{"", m.word() + " "}) + m.user() + ":" + s.value + " --host " + m.host(), {s.value}};
       }},
      {"user%password closed by a % (no Windows variable is random)", [](Maker& m) {
         const Secret s = m.secret();
         return Built{"", m.tool() + " " + m.word() + " " + m.user() + "%" + s.value + "%", {s.value}};
       }},
      {"a branch named user%password", [strong](Maker& m) {
         const Secret s = strong(m);
         return Built{"", m.pick(std::vector<std::string>{"", "feature/", "user/"}) + m.user() + "%" + s.value, {s.value}};
       }},
      {"a password option twinned with a user option", [strong](Maker& m) {
         const Secret s = strong(m);
         const std::string letter(1, "rsdxc"[m.below(5)]);
         const std::string dash = m.coin() ? "/" : "-";
         return Built{"", m.word() + ".exe " + dash + "create " + dash + "tn " + m.word() + " " + dash + letter + "u " + m.user() + " " + dash +
                              letter + "p " + s.value,
                      {s.value}};
       }},
  };
}

// A name that marks a secret and its value in syntaxes beyond the shell's: HCL's block, EDN's
// keyword, SQL Server's national string, names in other languages.
std::vector<std::pair<std::string, Form>> syntax_forms() {
  using S = const Secret&;
  return {
      {"an HCL block", one_secret([](Maker& m, S s) {
         const std::string name = m.word() + m.pick(std::vector<std::string>{"_pass", "_password", "_token", "_secret"});
         return m.coin() ? "variable \"" + name + "\" { default = \"" + s.value + "\" }"
                         : "variable \"" + name + "\" {\n  type    = string\n  default = \"" + s.value + "\"\n}";
       })},
      {"an EDN keyword", one_secret([](Maker& m, S s) {
         return "{:" + m.word() + "-" + m.pick(std::vector<std::string>{"password", "token", "secret"}) + " \"" + s.value + "\" :host \"" +
                m.host() + "\"}";
       })},
      {"SQL Server's national string", one_secret([](Maker& m, S s) {
         return "CREATE LOGIN " + m.user() + " WITH PASSWORD=N'" + s.value + "', CHECK_POLICY=OFF";
       })},
      {"a name in another language", one_secret([](Maker& m, S s) {
         const std::string name = m.pick(std::vector<std::string>{"passwort", "kennwort", "wachtwoord", "senha", "contrasena", "motdepasse",
                                                                  "salasana", "haslo", "jelszo", "parola"});
         return m.pick(std::vector<std::string>{name + "=" + s.written, m.upper(m.word()) + "_" + m.upper(name) + "=" + s.written,
                                                m.tool() + " --" + name + " " + s.written});
       })},
  };
}

// What a command that stores secrets is given by position or as the value of an option.
std::vector<std::pair<std::string, Form>> store_forms() {
  using S = const Secret&;
  return {
      {"a secret stored by position", one_secret([](Maker& m, S s) {
         return m.tool() + " " + m.pick(std::vector<std::string>{"auth", "password", "secret", "token", "creds"}) + " " +
                m.pick(std::vector<std::string>{"set", "add", "store", "put"}) + " " + m.user() + " " + s.written;
       })},
      {"a secret stored as an option's value", one_secret([](Maker& m, S s) {
         return m.tool() + " " + m.word() + " put-" + m.word() + " --name /" + m.word() + "/" + m.word() + " --type " +
                m.pick(std::vector<std::string>{"SecureString", "secret"}) + " " + m.pick(std::vector<std::string>{"--value ", "--value="}) + s.written;
       })},
  };
}

// A URL's user part, whatever its password holds (plain words too), and a token as its user.
std::vector<std::pair<std::string, Form>> url_forms() {
  return {
      {"a URL's password", [](Maker& m) {
         // (A URL holds no blank: a passphrase's words are joined.)
         const bool words = m.coin();
         Secret s = words ? m.words_password() : m.any_secret();
         std::replace(s.value.begin(), s.value.end(), ' ', '-');
         const std::string scheme = m.pick(std::vector<std::string>{"https", "postgres", "redis", "amqp", "mongodb+srv", m.word()});
         const std::string user = m.pick(std::vector<std::string>{m.user(), ""});
         return Built{"", m.pick(std::vector<std::string>{"", m.tool() + " ", "DATABASE_URL="}) + scheme + "://" + user + ":" + s.value + "@" +
                              m.host() + ":" + m.number() + "/" + m.word(),
                      // (The URL's syntax says a password stands there: plain words are refused too.)
                      {s.value}, false};
       }},
      {"a token as a URL's user", [](Maker& m) {
         std::string user;  // letters and digits, 24 or more
         while (user.size() < 24)
           for (char c : m.secret().value)
             if (std::isalnum(static_cast<unsigned char>(c))) user += c;
         return Built{"", m.tool() + " clone https://" + user + "@" + m.host() + "/" + m.word() + ".git", {user}};
       }},
  };
}

// Tokens by the prefix their service gives them, webhook addresses and private key blocks.
std::vector<std::pair<std::string, Form>> token_forms() {
  auto run = [](Maker& m, std::string_view alphabet, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += alphabet[m.below(alphabet.size())];
    return out;
  };
  constexpr std::string_view alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", hex = "0123456789abcdef";
  return {
      {"a token by its prefix", [run, alnum, hex](Maker& m) {
         std::string token;
         switch (m.below(5)) {
           case 0:
             token = "hf_" + run(m, alnum, 34);
             break;
           case 1:
             token = "SG." + run(m, alnum, 22) + "." + run(m, alnum, 43);
             break;
           case 2:
             token = "hvs." + run(m, alnum, 24);
             break;
           case 3:
             token = "shpat_" + run(m, hex, 32);
             break;
           default:
             token = "sk_test_" + run(m, alnum, 24);
         }
         return Built{"", m.pick(std::vector<std::string>{token, "the " + m.word() + " token is " + token, m.tool() + " " + token}), {token.substr(4)}};
       }},
      {"a webhook address", [run, alnum](Maker& m) {
         const std::string path = m.coin() ? "services/T" + run(m, alnum, 8) + "/B" + run(m, alnum, 8) + "/" + run(m, alnum, 24)
                                           : std::to_string(100000000 + m.below(899999999)) + "/" + run(m, alnum, 60);
         const std::string url = path.starts_with("services") ? "https://hooks.slack.com/" + path : "https://discord.com/api/webhooks/" + path;
         return Built{"", m.tool() + " post " + url, {path.substr(path.size() - 20)}};
       }},
      {"a private key block", [run, alnum](Maker& m) {
         const std::string body = run(m, alnum, 64);
         return Built{"", "-----BEGIN " + m.pick(std::vector<std::string>{"", "RSA ", "OPENSSH ", "EC "}) + "PRIVATE KEY-----\n" + body +
                              "\n-----END PRIVATE KEY-----",
                      {body}};
       }},
  };
}

// What the same tools spell that holds no credential.
std::vector<std::pair<std::string, Form>> harmless_forms() {
  auto plain = [](Maker& m) { return std::vector<std::string>{"-u " + m.user(), "-U " + m.user(), "-l " + m.user(), "--user " + m.user()}; };
  return {
      {"a number, a port mapping or a path after a password option", [plain](Maker& m) {
         const std::string option = m.pick(std::vector<std::string>{"-p", "-P", "-w", "-W", "-a", "-k", "-K"});
         const std::string value = m.pick(std::vector<std::string>{m.number(), m.number() + ":" + m.number(),
                                                                   "127.0.0.1:" + m.number() + ":" + m.number(), m.path(),
                                                                   "https://" + m.host() + "/" + m.word(), m.word()});
         return Built{"", m.tool() + " " + m.pick(plain(m)) + " " + option + " " + value + " " + m.word(), {}};
       }},
      {"a password option with nothing after it", [plain](Maker& m) {
         return Built{"", m.tool() + " " + m.pick(plain(m)) + " " + m.pick(std::vector<std::string>{"-p", "-P", "-W", "-k"}) + " -v " + m.word(), {}};
       }},
      {"a user and a group", [](Maker& m) {
         const std::string u = m.user();
         return Built{"", m.tool() + " run -u " + m.pick(std::vector<std::string>{m.number() + ":" + m.number(), u + ":" + u}) + " -p " +
                              m.number() + ":" + m.number() + " " + m.word(),
                      {}};
       }},
      {"a test selected by name", [](Maker& m) {
         return Built{"", m.tool() + " tests/test_" + m.word() + ".py -k test_" + m.word() + " -p no:cacheprovider", {}};
       }},
      {"a switch or a file after a credential's name", [](Maker& m) {
         const std::string n = m.name();
         return Built{"", m.pick(std::vector<std::string>{
                              m.tool() + " -o PasswordAuthentication=" + m.pick(std::vector<std::string>{"no", "yes"}),
                              m.tool() + " --" + m.word() + "-password-file " + m.path(),
                              m.tool() + " login --password-stdin -u " + m.user() + " < " + m.path(),
                              n + "_FILE=" + m.path() + " " + m.tool(),
                              "GIT_ASKPASS=/usr/local/bin/" + m.word() + "-askpass " + m.tool() + " fetch",
                              m.tool() + " " + n + "=" + m.pick(std::vector<std::string>{"true", "false", "on", "off"})}),
                      {}};
       }},
      {"words of a sentence after a credential's name", [](Maker& m) {
         return Built{"", m.pick(std::vector<std::string>{
                              m.tool() + " commit -m \"fix password reset in " + m.word() + "\"",
                              "error: password authentication failed for user \"" + m.user() + "\"",
                              "Access denied for user '" + m.user() + "'@'localhost' (using password: YES)",
                              m.tool() + ": the token " + m.word() + " expired, run " + m.tool() + " login again",
                              m.tool() + " get secret " + m.word() + " -o yaml"}),
                      {}};
       }},
      {"a plain word echoed or fed", [](Maker& m) {
         return Built{"", m.pick(std::vector<std::string>{"echo " + m.word() + " | " + m.tool() + " run " + m.word(),
                                                          "echo y | " + m.tool() + " secret create " + m.word(),
                                                          m.tool() + " run <<< " + m.word(),
                                                          "echo \"rotate the token for " + m.word() + "\" | " + m.tool() + " token note"}),
                      {}};
       }},
      {"a user created, listed or shown with no password", [](Maker& m) {
         return Built{"", m.pick(std::vector<std::string>{m.tool() + " user create " + m.user(), m.tool() + " user list",
                                                          m.tool() + " user " + m.user() + " --show",
                                                          m.tool() + " connect using " + m.word(),
                                                          m.tool() + " alias set " + m.word() + " https://" + m.host() + ":9000"}),
                      {}};
       }},
      {"code that reads a credential from elsewhere", [](Maker& m) {
         const std::string n = m.word() + "_" + m.pick(std::vector<std::string>{"token", "password", "api_key", "secret"});
         return Built{"", m.pick(std::vector<std::string>{
                              n + " = os.environ[\"" + m.upper(n) + "\"]",
                              "let " + n + " = localStorage.getItem(\"" + n + "\");",
                              "const " + n + " = process.env." + m.upper(n) + ";",
                              n + " = get_" + m.word() + "_password()",
                              "self." + n + " = " + n,
                              m.tool() + " --" + m.word() + "-password \"$" + m.upper(n) + "\"",
                              m.upper(n) + "=${" + m.upper(m.word()) + "}",
                              m.upper(n) + "=$(" + m.tool() + " read " + m.word() + ")",
                              "set " + m.upper(n) + "=%" + m.upper(m.word()) + "%",
                              n + ": ${{ secrets." + m.upper(n) + " }}",
                              n + ": {{ .Values." + m.word() + " }}"}),
                      {}};
       }},
      {"a credential's settings and placeholders", [](Maker& m) {
         const std::string n = m.upper(m.word());
         return Built{"", m.pick(std::vector<std::string>{
                              n + "_PASSWORD_MIN_LENGTH=" + std::to_string(8 + m.below(24)),
                              m.tool() + " --token-ttl " + m.number(),
                              n + "_TOKEN_EXPIRY=" + std::to_string(1 + m.below(90)) + "m",
                              n + "_PASSWORD=********",
                              m.word() + "_password: null",
                              "password = None",
                              m.word() + "_password: !vault |",
                              m.tool() + " build --secret id=" + m.word() + ",src=" + m.path() + " .",
                              m.tool() + " create secret generic " + m.word() + " --from-literal=username=" + m.user(),
                              "curl -u " + m.user() + " https://" + m.host() + "/",
                              "256 SHA256:uNiVztksCsDhcc0u9e8BujQXVUpKZIDTMczCvj3tD2s " + m.user() + "@" + m.host() + " (ED25519)"}),
                      {}};
       }},
      {"a task of a credential's name", [](Maker& m) {
         return Built{"", m.tool() + " " + m.pick(std::vector<std::string>{"credentials", "secrets", "key", "token"}) + ":" +
                              m.pick(std::vector<std::string>{"edit", "show", "generate", "rotate"}) + " --environment " + m.word(),
                      {}};
       }},
      {"a user and a group, a host and a port, a digest after its algorithm", [](Maker& m) {
         return Built{"", m.pick(std::vector<std::string>{
                              m.tool() + " chown " + m.user() + ":" + m.user() + " " + m.path(),
                              m.tool() + " connect " + m.host() + ":" + m.number() + " --user " + m.user(),
                              m.tool() + " verify sha256:0d17b565c37bcbd895e9d92315a05c1c3c9a29f762b011a10c54a66cd53c9b31",
                              m.tool() + " " + m.word() + " 50% " + m.word()}),
                      {}};
       }},
      {"a password asked for, nothing given", [](Maker& m) {
         return Built{"", m.pick(std::vector<std::string>{
                              m.tool() + " -u " + m.user() + " -p < " + m.path(),
                              m.tool() + " -W -U " + m.user() + " <<EOF\nSELECT 1;\nEOF",
                              m.tool() + " login < <(" + m.tool() + " read " + m.word() + ")"}),
                      {}};
       }},
      {"paths, versions and digests", [](Maker& m) {
         return Built{"", m.tool() + " build src/main/java/com/" + m.word() + "/Http2" + m.capitalised(m.word()) +
                              "Factory.java --version v" + m.number() + ".2.3 --image " + m.word() + "/" + m.word() +
                              "@sha256:0d17b565c37bcbd895e9d92315a05c1c3c9a29f762b011a10c54a66cd53c9b31",
                      {}};
       }},
  };
}

// Harmless values of the kinds a write refused once one recognizer served every road, built from
// made-up words: sentences with a credential's word before an acronym, a capitalised word or a
// word with a digit; names and expressions in code, and a setting's word, given to a credential's
// name; a placeholder in each place a class reads a credential from (the one list every class and
// road keeps).
std::vector<std::pair<std::string, Form>> memory_forms() {
  auto credential_word = [](Maker& m) {
    return m.pick(std::vector<std::string>{"token", "password", "auth", "login", "user", "secret", "credentials", "key",
                                           "passwords", "tokens"});
  };
  auto digit_word = [](Maker& m) {
    return m.pick(std::vector<std::string>{m.capitalised(m.word()) + m.number(), m.word() + std::to_string(2 + m.below(8)),
                                           m.capitalised(m.word()) + std::to_string(2 + m.below(8)) + "id", "utf8mb4",
                                           "Python3", "HTTP2", "ES2015"});
  };
  auto hex = [](Maker& m, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "0123456789abcdef"[m.below(16)];
    return out;
  };
  auto code_name = [](Maker& m) {
    return m.pick(std::vector<std::string>{"password", "pw", "token", "auth", "passwd", m.word() + "_token", m.word() + "_password",
                                           m.word() + "Secret"});
  };
  // The placeholders, and the same quoted where a shell would read them otherwise.
  auto placeholder = [](Maker& m) {
    return m.pick(std::vector<std::string>{"password", "PASSWORD", "changeme", "replace-me", "'<password>'", "'{ApiKey}'",
                                           "'%(db_pass)s'", "xxxxxxxxxxxxxxxx", "YOUR_API_KEY", "'********'", "'$DB_PASS'",
                                           "PASS", "'<generate with openssl rand -hex 32>'", "your-" + m.word() + "-key-here"});
  };
  auto bare = [](const std::string& p) { return p.front() == '\'' ? p.substr(1, p.size() - 2) : p; };
  return {
      {"a credential's word before an acronym or a capitalised word", [=](Maker& m) {
         const std::string w = credential_word(m);
         const std::string next = m.pick(std::vector<std::string>{"APIs", "URLs", "TTLs", "IDs", "JWTs", "SDKs", "HTTP", "OIDC",
                                                                  m.capitalised(m.word())});
         return Built{"", m.pick(std::vector<std::string>{
                              m.capitalised(w) + " " + next + " are configured in " + m.word() + ".py",
                              "The " + w + " " + next + " return 401 on expiry.",
                              m.capitalised(w) + " " + next + " inside " + m.word() + " URLs are redacted."}),
                      {}};
       }},
      {"a credential's word and later a word with a digit", [=](Maker& m) {
         const std::string w = credential_word(m);
         return Built{"", m.pick(std::vector<std::string>{
                              "the " + w + " must upgrade to " + digit_word(m) + " first",
                              m.capitalised(w) + " page broken in " + digit_word(m) + ".",
                              m.capitalised(w) + " hashes use " + digit_word(m) + ".",
                              w + " commit " + hex(m, 40)}),
                      {}};
       }},
      {"a name or an expression in code", [=](Maker& m) {
         const std::string n = code_name(m), w = m.word();
         return Built{"", m.pick(std::vector<std::string>{
                              n + " = " + n + " + " + w,
                              "if " + n + " == self." + w + ":",
                              w + " = " + n + " = " + m.word() + " = ''",
                              n + " = " + n + " or default_" + n,
                              n + " = getpass.getpass(\"" + m.capitalised(w) + " password: \")",
                              "    " + n + " = " + w + "." + m.word() + "(" + m.word() + ")",
                              "{\"name\":\"" + w + ".unknown" + n + "\",\"value\":\"Unknown " + n + ": %s\"}"}),
                      {}};
       }},
      {"a setting's word or a secret kept elsewhere", [=](Maker& m) {
         const std::string n = code_name(m);
         return Built{"", m.pick(std::vector<std::string>{
                              n + ": " + m.pick(std::vector<std::string>{"bearer", "basic", "required", "disabled"}),
                              n + "=" + m.pick(std::vector<std::string>{"success", "disabled", "enabled"}),
                              "default_" + n + "='Bearer'",
                              "existingSecret=" + m.word() + "-db",
                              "gpg --export-secret-keys " + m.upper(m.word()),
                              "arn:aws:secretsmanager:us-east-1:" + std::to_string(100000000000 + m.below(899999999999)) +
                                  ":secret:" + m.word() + "/db-password-" + m.capitalised(m.word()).substr(0, 6)}),
                      {}};
       }},
      {"a placeholder where a class reads a credential", [=](Maker& m) {
         const std::string p = placeholder(m), u = m.user(), h = m.host();
         return Built{"", m.pick(std::vector<std::string>{
                              m.name() + "=" + p,
                              m.tool() + " --" + m.word() + "-password " + p,
                              "curl -u '" + u + ":" + bare(p) + "' https://" + h + "/api",
                              "mysql -u root '-p" + bare(p) + "' " + m.word(),
                              "openssl enc -aes-256-cbc -pass 'pass:" + bare(p) + "' -in a -out b",
                              "machine " + h + " login " + u + " password " + p,
                              "postgres://" + u + ":" + bare(p) + "@" + h + "/" + m.word(),
                              "echo " + p + " | " + m.tool() + " login --password-stdin -u " + u,
                              "Authorization: Bearer " + bare(p),
                              "smbclient //" + h + "/share -U 'CORP\\" + u + "%" + bare(p) + "'",
                              "net use Z: \\\\" + h + "\\share /user:CORP\\" + u + " *"}),
                      {}};
       }},
      {"a word a man page cuts at a line's end", [=](Maker& m) {
         // groff writes U+2010 HYPHEN where it cuts a word, at the end of the line; the word goes on
         // on the next line, or the text ends there.
         const std::string u = m.user(), w = m.word() + m.word(), end = m.pick(std::vector<std::string>{"", "\n"});
         const std::size_t at = 2 + m.below(w.size() - 3);
         const std::string cut = w.substr(0, at) + "\u2010" + (end.empty() ? "" : end + w.substr(at) + " " + m.word());
         return Built{"", m.pick(std::vector<std::string>{
                              m.tool() + " " + m.word() + ":" + m.word() + "." + cut,
                              "    serviceAccount:" + u + "@" + m.host() + ",    or    domain:" + m.word() + "." + cut,
                              "user:" + m.word() + "." + cut,
                              "login: " + u + "." + cut,
                              "The " + credential_word(m) + " must reach " + m.word() + "." + cut,
                              m.tool() + " login " + u + "." + cut,
                              "ssh -l " + u + "." + cut + " " + m.host()}),
                      {}};
       }},
  };
}

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Any six characters of a secret in `kept`: a secret cut short is kept in part. (Six characters
// the rest of the command holds as often, a made-up word the secret shares with a made-up tool
// or host, are no part kept.)
bool keeps_part(std::string_view kept_text, std::string_view secret, std::string_view command = {}) {
  // The marker's own words are none of the secret's.
  std::string kept(kept_text);
  for (std::size_t at = kept.find(kWithheld); at != std::string::npos; at = kept.find(kWithheld, at + 1))
    kept.replace(at, kWithheld.size(), std::string(kWithheld.size(), '\x01'));
  std::string rest(command);
  if (const std::size_t at = rest.find(secret); at != std::string::npos) rest.erase(at, secret.size());
  const std::size_t window = std::min<std::size_t>(6, secret.size());
  for (std::size_t i = 0; i + window <= secret.size(); ++i)
    if (occurrences(kept, secret.substr(i, window)) > occurrences(rest, secret.substr(i, window))) return true;
  return false;
}

constexpr int kRounds = 300;
constexpr std::uint64_t kSeed = 20261212;

// Runs every form of every class `kRounds` times; returns the number of cases.
template <class Check>
int run_classes(const std::vector<std::vector<std::pair<std::string, Form>>>& classes, Check&& check) {
  Maker m(kSeed);
  int cases = 0;
  for (int round = 0; round < kRounds; ++round)
    for (const auto& forms : classes)
      for (const auto& [form, make] : forms) {
        Built b = make(m);
        b.form = form;
        check(b, round);
        ++cases;
      }
  return cases;
}

// The rule a put of `text` (as its value) is refused for, or nothing.
std::optional<std::string> put_refused_for(const std::string& text) {
  const Field fields[] = {{"key", "proj:note:1"}, {"value", text}};
  const auto refused = check_all(fields, Allow{});
  if (!refused) return std::nullopt;
  return refused->found() ? refused->found()->rule : refused->text();
}

TEST(WithholdClasses, MadeUpToolsKeepNoSecret) {
  int failures = 0;
  const int cases = run_classes({named_forms(), user_forms(), fed_forms(), positional_forms(), code_forms(), asked_forms(),
                                 joined_forms(), syntax_forms(), store_forms(), url_forms(), token_forms()},
                                [&](const Built& b, int round) {
    const std::string kept = withhold(b.text);
    const bool leaked =
        std::any_of(b.secrets.begin(), b.secrets.end(), [&](const std::string& s) { return keeps_part(kept, s, b.text); });
    const bool stable = withhold(kept) == kept;
    const bool unnamed = client_name(b.text) == kUnnamedClient;
    // A put is refused for the credential's class, never for a token by its look alone; a
    // password of plain words is stored.
    const std::optional<std::string> rule = put_refused_for(b.text);
    const bool refused = rule && *rule != lorimet::guard::classes::info(lorimet::guard::classes::Class::RandomToken).id;
    if ((leaked || !stable || !unnamed || refused == b.words) && ++failures <= 20)
      ADD_FAILURE() << "round " << round << ", " << b.form << (leaked ? ": the secret is kept" : "")
                    << (stable ? "" : ": withheld again it changes") << (unnamed ? "" : ": kept as a client's name")
                    << (refused == b.words ? (refused ? ": a put is refused for " + *rule : ": a put stores it") : "")
                    << "\n  command: " << b.text << "\n  record:  " << kept;
  });
  EXPECT_EQ(failures, 0) << "of " << cases << " commands";
  EXPECT_GT(cases, 10000);
}

// Every built harmless text is kept word for word by a record and stored by a put.
void expect_kept_and_stored(const std::vector<std::pair<std::string, Form>>& forms) {
  int failures = 0;
  const int cases = run_classes({forms}, [&](const Built& b, int round) {
    const std::string kept = withhold(b.text);
    const std::optional<std::string> rule = put_refused_for(b.text);
    if ((kept != b.text || rule) && ++failures <= 20)
      ADD_FAILURE() << "round " << round << ", " << b.form << (rule ? ": a put is refused for " + *rule : "")
                    << "\n  text:   " << b.text << "\n  record: " << kept;
  });
  EXPECT_EQ(failures, 0) << "of " << cases << " texts";
}

// Harmless memory values of the kinds above: a put stores each, a record keeps it word for word.
TEST(WithholdClasses, HarmlessProseCodeAndPlaceholdersAreStored) { expect_kept_and_stored(memory_forms()); }

TEST(WithholdClasses, MadeUpToolsKeepHarmlessCommandsWordForWord) { expect_kept_and_stored(harmless_forms()); }

// A text as a JSON writer holds it in a string: quotes, backslashes and control characters
// escaped, now and then a slash as `\/`.
std::string json_string(const std::string& text, Maker& m) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n' || c == '\t' || c == '\r') {
      out += c == '\n' ? "\\n" : c == '\t' ? "\\t" : "\\r";
    } else if (u < 0x20 || u == 0x7F) {
      constexpr std::string_view hex = "0123456789abcdef";
      out += "\\u00";
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c == '/' && m.below(4) == 0 ? "\\/" : std::string(1, c);
    }
  }
  return out + "\"";
}

// `text` where an agent's tools keep it as JSON: a note's member, a log line's message (a failing
// step's output), an array's item, or a record kept as JSON inside a lesson's JSON.
std::string in_json(const std::string& text, Maker& m) {
  switch (m.below(4)) {
    case 0:
      return "{\"note\": " + json_string(text, m) + "}";
    case 1:
      return "{\"level\":\"error\",\"ts\":\"2026-12-15T08:00:00Z\",\"msg\":" + json_string(text, m) + "}";
    case 2:
      return "[" + json_string(m.word(), m) + ", " + json_string(text, m) + "]";
    default:
      return "{\"lesson\": " + json_string("{\"command\": " + json_string(text, m) + ", \"exit\": 1}", m) + "}";
  }
}

// Every class's credentials wrapped in JSON: refused and withheld as they are bare.
TEST(WithholdClasses, CredentialsInJson) {
  Maker m(kSeed + 104);
  int cases = 0, failures = 0;
  for (int round = 0; round < 25; ++round)
    for (const auto& forms : {named_forms(), user_forms(), fed_forms(), positional_forms(), code_forms(), asked_forms(),
                              joined_forms(), syntax_forms(), store_forms(), url_forms(), token_forms()})
      for (const auto& [form, make] : forms) {
        const Built b = make(m);
        const std::string wrapped = in_json(b.text, m);
        ++cases;
        const std::string kept = withhold(wrapped);
        const bool leaked =
            std::any_of(b.secrets.begin(), b.secrets.end(), [&](const std::string& s) { return keeps_part(kept, s, wrapped); });
        const std::optional<std::string> rule = put_refused_for(wrapped);
        const bool refused = rule && *rule != lorimet::guard::classes::info(lorimet::guard::classes::Class::RandomToken).id;
        if ((leaked || refused == b.words || withhold(kept) != kept) && ++failures <= 20)
          ADD_FAILURE() << "round " << round << ", " << form << (leaked ? ": the secret is kept" : "")
                        << (refused == b.words ? (refused ? ": a put is refused" : ": a put stores it") : "")
                        << "\n  text:   " << wrapped << "\n  record: " << kept;
      }
  EXPECT_EQ(failures, 0) << "of " << cases << " texts";
}

// What holds no credential wrapped in JSON, references inside JSON's escaped quotes among them:
// stored, and kept word for word.
TEST(WithholdClasses, HarmlessTextInJson) {
  std::vector<std::string> texts = {
      "mysql -u root -p\"$MYSQL_PWD\" shop",
      "export DB_PASSWORD=\"$DB_PASSWORD\"",
      "curl -H \"Authorization: Bearer $API_TOKEN\" https://api.example.com/v1/me",
      "psql \"postgres://app:${PGPASSWORD}@db.internal/shop\"",
      "echo \"$REGISTRY_PASSWORD\" | docker login -u bot --password-stdin registry.example.com",
      "password: \"${DB_PASSWORD}\"",
      "token: \"{{ secrets.DEPLOY_TOKEN }}\"",
      "sqlcmd -S db -U sa -P \"$SA_PASSWORD\" -Q \"SELECT 1\"",
      "mysqladmin -u root password \"$NEW_ROOT_PW\"",
      "run \"make test\" before \"git push\"; the \"auth\" job reads C:\\ci\\token.txt",
      // A drive's letter and its path, no user and password.
      "the bytecode goes to an unambiguous `C:\\Bytecode\\Somewhere\\Foo\\Bar\\`.",
      "copy C:\\Users\\bob\\Xk9Lm2Qv7Rt4.txt D:/backup",
      // A format's line break after a colon, no user and password.
      "print(\"Response headers:\\n---\\n%s\\n---\\n\" % headers)",
      "croak \"Version '$version' does not appear to be valid:\\n$line\\n\\nThe fatal error was: $@\\n\"",
  };
  Maker m(kSeed + 105);
  for (int round = 0; round < 40; ++round)
    for (const auto& [form, make] : harmless_forms()) texts.push_back(make(m).text);
  // The memory values (ids, digests and public keys among them) are asked only to be stored: a
  // record withholds a run that reads as random by its look alone.
  const std::size_t recorded = texts.size();
  {
    std::ifstream in(std::string(LORIMET_SOURCE_DIR) + "/tests/guard/data/harmless_memory.txt");
    ASSERT_TRUE(in) << "tests/guard/data/harmless_memory.txt";
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line.front() == '#') continue;
      for (std::size_t at = line.find("\\n"); at != std::string::npos; at = line.find("\\n", at + 1)) line.replace(at, 2, "\n");
      texts.push_back(line);
    }
  }
  int failures = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string wrapped = in_json(texts[i], m);
    const std::optional<std::string> rule = put_refused_for(wrapped);
    const std::string kept = i < recorded ? withhold(wrapped) : wrapped;
    if ((rule || kept != wrapped) && ++failures <= 20)
      ADD_FAILURE() << (rule ? "a put is refused for " + *rule : "the record changes it") << "\n  text:   " << wrapped
                    << "\n  record: " << kept;
  }
  EXPECT_EQ(failures, 0) << "of " << texts.size() << " texts";
}

// Memory values as agents write them (decisions, notes, facts, code that reads a credential from
// elsewhere, commands that refer to one, hashes, ids and public keys), written apart from the
// classes: every one is stored as it is.
TEST(WithholdClasses, HarmlessMemoryValuesAreStored) {
  std::ifstream in(std::string(LORIMET_SOURCE_DIR) + "/tests/guard/data/harmless_memory.txt");
  ASSERT_TRUE(in) << "tests/guard/data/harmless_memory.txt";
  int values = 0, refused = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.front() == '#') continue;
    std::string value;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == 'n') {
        value += '\n';
        ++i;
      } else {
        value += line[i];
      }
    }
    ++values;
    if (const auto rule = put_refused_for(value); rule && ++refused <= 20) ADD_FAILURE() << "refused for " << *rule << ": " << value;
  }
  EXPECT_EQ(refused, 0) << "of " << values << " values";
  EXPECT_GE(values, 300);
}

// Beside each kind of harmless value a write keeps, the credential in the same place is still
// refused: a sentence's random value, a literal compared or behind a string's prefix, a random
// value given to a name that says the secret is kept elsewhere, a password that is no placeholder.
TEST(WithholdClasses, CredentialsBesideWhatIsKeptAreRefused) {
  for (const std::string text : {
           "The prod db password is Rk7mQ2zX9pLw4TvB", "We set the admin password to Sup3rm@n51# yesterday.",
           "Password for bob: Rk7mQ2zX9pLw4TvB", "use token Xk9fQ2mZ7pLw4RtB to log in",
           "user_pass == \"Zq8Xw3Lp9Vn2kQ\"", "token_end = r'Xk9fQ2mZ7pLw4RtB'", "existingSecret=Xk9fQ2mZ7pLw4RtB",
           "password = 'pw' + 'Xk9fQ2mZ7pLw4RtB'", "curl -u admin:Tp5xW9qZ2mLk https://ci.internal/api",
           "machine api.internal login deploy password Hn4$kP9wQz2", "mysql -h db -u app -pN8r#vQ2zLm shop",
           "STRIPE_SECRET_KEY=sk_test_4eC39HqLyjWDarjtT1zdp7dc", "postgres://app:Zq8Xw3Lp9Vn2@db.internal:5432/shop",
           "smbclient //fs/share -U 'CORP\\ops%Pz7!kQ2mX'",
           // A random value is random without the hyphen a man page cuts a word with, too.
           "pass:Xk9fQ2mZ7pLw4RtB\u2010", "curl -u admin:Tp5xW9qZ2mLk\u2010\nhttps://ci.internal/api",
           "The prod db password is Rk7mQ2zX9pLw4TvB\u2010\nnext", "api_key: Ab3dEf7hIj2lMn9pQr1s\u2010",
       })
    EXPECT_TRUE(put_refused_for(text)) << text;
}

// A password given by position that holds `&` or `|` is one value, though a shell would split it
// there: a sentence or a command with it is refused, and a record withholds all of it (no tail
// after the `&` left readable). A `&&` or `|` between blanks still ends a command.
TEST(WithholdClasses, PasswordsHoldingAmpersandOrBarAreWhole) {
  const struct {
    std::string text;
    std::string tail;  // what must not stay readable in a record
  } secrets[] = {
      {"The staging admin login is admin / Maple46&tide", "&tide"},
      {"The login for the staging box is admin / Harbor7&mist.", "&mist"},
      {"admin login: admin / Maple46&tide", "&tide"},
      {"net user bob Maple46|tide /add", "|tide"},
      {"htpasswd -b users bob Quill8&fern", "&fern"},
      {"connect db.internal using Maple46&tide", "&tide"},
  };
  for (const auto& [text, tail] : secrets) {
    EXPECT_TRUE(put_refused_for(text)) << text;
    const std::string kept = withhold(text);
    EXPECT_NE(kept.find(kWithheld), std::string::npos) << kept;
    EXPECT_EQ(kept.find(tail), std::string::npos) << kept;
  }
  for (const std::string text : {"login bob && echo ok", "the user foo&bar is ok", "useradd bob | tee log",
                                 "login as admin & wait for the prompt"}) {
    EXPECT_FALSE(put_refused_for(text)) << text;
    EXPECT_EQ(withhold(text), text);
  }
}

// Random 40-character base64 keys (a cloud provider's secret key), given bare: a slash cuts them
// into pieces too short to read alone, so the run is read whole. Nearly every one is withheld;
// one made of long words between its slashes reads as a path and stays (a known limit).
TEST(WithholdClasses, BareBase64KeysWithSlashes) {
  constexpr std::string_view base64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937_64 rng(kSeed);
  int with_slash = 0, withheld = 0;
  while (with_slash < 1000) {
    std::string key;
    for (int i = 0; i < 40; ++i) key += base64[rng() % 64];
    if (key.find('/') == std::string::npos) continue;
    ++with_slash;
    withheld += !keeps_part(withhold("echo " + key), key);
  }
  EXPECT_GE(withheld, 960) << "of " << with_slash;
}

// The classes on real tools: what a record keeps of each, the words around the secret included.
TEST(WithholdClasses, RealTools) {
  const std::string m(kWithheld);
  struct Case {
    std::string text, kept;
  };
  const std::vector<Case> cases = {
      // A name that marks a secret, whatever joins it to its value.
      {"pdftk in.pdf input_pw Kx7mQ2pR9vT output out.pdf", "pdftk in.pdf input_pw " + m + " output out.pdf"},
      {"nmcli dev wifi connect HomeNet password Kx7mQ2pR9vT", "nmcli dev wifi connect HomeNet password " + m},
      {"set -gx API_TOKEN Kx7mQ2pR9vT", "set -gx API_TOKEN " + m},
      {"ENV SMTP_PASSWORD Kx7mQ2pR9vT", "ENV SMTP_PASSWORD " + m},
      {"[Environment]::SetEnvironmentVariable('API_TOKEN', 'Kx7mQ2pR9vT', 'User')",
       "[Environment]::SetEnvironmentVariable('API_TOKEN', " + m + ", 'User')"},
      {"<add key=\"SmtpPassword\" value=\"Kx7mQ2pR9vT\"/>", "<add key=\"SmtpPassword\" value=" + m + "/>"},
      {"psql -c \"ALTER USER app WITH PASSWORD 'Kx7mQ2pR9vT'\"", "psql -c \"ALTER USER app WITH PASSWORD " + m + "\""},
      {"skopeo copy --dest-creds bob:Kx7mQ2pR9vT docker://a docker://b", "skopeo copy --dest-creds " + m + " docker://a docker://b"},
      // A user and a password given together.
      {"mssql-cli -S db -U sa -P 'Kx7#mQ2pR9vT'", "mssql-cli -S db -U sa -P " + m},
      {"racadm -r 10.0.0.5 -u root -p Kx7mQ2pR9vT getsysinfo", "racadm -r 10.0.0.5 -u root -p " + m + " getsysinfo"},
      {"openfortivpn vpn.example.com:443 -u bob -p Kx7mQ2pR9vT", "openfortivpn vpn.example.com:443 -u bob -p " + m},
      {"winrs -r:srv01 -u:admin -p:Kx7mQ2pR9vT ipconfig", "winrs -r:srv01 -u:admin -p:" + m + " ipconfig"},
      {"samba-tool domain join corp.example DC -U 'administrator%Kx7mQ2pR9vT'",
       "samba-tool domain join corp.example DC -U 'administrator%" + m + "'"},
      {"doctl auth init -t Kx7mQ2pR9vTa8Lq3Zw5", "doctl auth init -t " + m},
      {"arj a -gKx7mQ2pR9vT backup.arj docs", "arj a -g" + m + " backup.arj docs"},
      // A secret fed to a command that creates one.
      {"echo -n Kx7mQ2pR9vT | docker secret create db_pw -", "echo -n " + m + " | docker secret create db_pw -"},
      {"vault login - <<< Kx7mQ2pR9vT", "vault login - <<< " + m},
      // A password given by position.
      {"net user deploy Kx7mQ2pR9vT /add", "net user deploy " + m + " /add"},
      {"samba-tool user create bob Kx7mQ2pR9vT", "samba-tool user create bob " + m},
      {"mkpasswd -m sha-512 Kx7mQ2pR9vT", "mkpasswd -m sha-512 " + m},
      {"db2 connect to sample user db2inst1 using Kx7mQ2pR9vT", "db2 connect to sample user db2inst1 using " + m},
      {"mc alias set s3 https://minio.example:9000 Q3VRTY5XZ8WK1PLM2N4B Kx7mQ2pR9vTa8Lq3Zw5eR1tY6uI0oP4aS7dF2gH",
       "mc alias set s3 https://minio.example:9000 " + m + " " + m},
      // Judged by what stands around the value and by its shape: a Windows option, lines an
      // echo prints, an option after a share, a hashing call, SQL rows, a string piped on, a
      // user whose name says user, values a comma or an `=` does not end, passwords as people
      // make them and passphrases.
      {"cerka.exe /password:Summer123. /server:db", "cerka.exe /password:" + m + " /server:db"},
      {"echo -e \"appuser\\nglacier violet zephyr velvet 95\" | fegani login", "echo -e " + m + " | fegani login"},
      {"net use Z: \\\\srv\\share /user:ci Kx7mQ2pR9vT", "net use Z: \\\\srv\\share /user:ci " + m},
      {"python3 -c \"import bcrypt; print(bcrypt.hashpw(b'Princess99*', bcrypt.gensalt()))\"",
       "python3 -c \"import bcrypt; print(bcrypt.hashpw(b" + m + ", bcrypt.gensalt()))\""},
      {"psql -c \"INSERT INTO users(name, password) VALUES ('svc', 'Sh@d0w2023'), ('bob', 'Kx7mQ2pR9vT')\"",
       "psql -c \"INSERT INTO users(name, password) VALUES ('svc', '" + m + "'), ('bob', '" + m + "')\""},
      {"\"Sunshine12#\" | sizi login --password-stdin", m + " | sizi login --password-stdin"},
      {"tulvanax passwd appuser Harbor2025.", "tulvanax passwd appuser " + m},
      {"gile activate --license-key AOQ8suI,rm5kz-ksbArzl=", "gile activate --license-key " + m},
      {"wget --user=hejan --password=HMA2oC,qpzBhYr=aHL3 https://x/f.tgz", "wget --user=hejan --password=" + m + " https://x/f.tgz"},
      {"mongosh \"mongodb://h:27017/db\" -u appuser -p ByBje8-vn", "mongosh \"mongodb://h:27017/db\" -u appuser -p " + m},
      {"cadeco connect jufe.example.net using H@rb0r1", "cadeco connect jufe.example.net using " + m},
      {"echo 'pepper orbit lantern meadow 5' | tr -d '\\n' | turva secret set TURVA_KEY",
       "echo " + m + " | tr -d '\\n' | turva secret set TURVA_KEY"},
      {"x --db-pass tanozeso.tabadiba.zekilose1157", "x --db-pass " + m},
      {"curl -H 'X-Api-Key: pickle quartz ember bramble 68' https://x", "curl -H 'X-Api-Key: " + m + "' https://x"},
      // A configuration written by a here-document, an expect script, unlocking and signing up,
      // a here-string of PowerShell, calls that log in, connect strings, a secret stored by
      // position, a line of output, a user's name before the password, a Windows option with a
      // blank, a passphrase in a quoted pair, a connection string's pair, generated hex, a key
      // given to a name that says only key.
      {"cat > ~/.x <<'EOF'\nuser bob\npassword Kx7mQ2pR9vT\nEOF", "cat > ~/.x <<'EOF'\nuser bob\npassword " + m + "\nEOF"},
      {"expect -c 'spawn x login bob; expect \"Password:\"; send \"Kx7mQ2pR9vT\\r\"; interact'",
       "expect -c 'spawn x login bob; expect \"Password:\"; send \"" + m + "\"; interact'"},
      {"x unlock Kx7mQ2pR9vTa8", "x unlock " + m},
      {"x register --email bob@example.com Kx7mQ2pR9vT", "x register --email bob@example.com " + m},
      {"@'\nKx7mQ2pR9vT\n'@ | x login --password-stdin", "@'\n" + m + "\n'@ | x login --password-stdin"},
      {"node -e \"c.login('bob', 'Kx7mQ2pR9vT')\"", "node -e \"c.login('bob', " + m + ")\""},
      {"x connect --host h ci-user/Kx7mQ2pR9vT@analytics", "x connect --host h ci-user/" + m + "@analytics"},
      {"panic: (dsn=\"bob:Kx7mQ2pR9vT@tcp(db:3306)/app\")", "panic: (dsn=\"bob:" + m + "@tcp(db:3306)/app\")"},
      {"x secrets set X_KEY Kx7mQ2pR9vT", "x secrets set X_KEY " + m},
      {"ERROR auth - token rejected: X3oE2Ngq1w9OyMCjt", "ERROR auth - token rejected: " + m},
      {"x login h.internal user42 Kx7mQ2pR9vT", "x login h.internal user42 " + m},
      {"x auth deploy dWk4foeJZoGv6cgprkrJrw", "x auth deploy " + m},
      {"x.exe /u ci /pwd Kx7mQ2pR9vT /sync", "x.exe /u ci /pwd " + m + " /sync"},
      {"x -var 'db_password=cobalt scarlet silver forest kettle 282'", "x -var 'db_password=" + m + "'"},
      {"var c = new SqlConnection(\"Server=h;User ID=bob;Password=Harley1988;\");",
       "var c = new SqlConnection(\"Server=h;User ID=bob;Password=" + m + ";\");"},
      {"x user add bob 8dc2cbaa8490914a5e5afebef41b1434224eea40", "x user add bob " + m},
      {"x -u bob -p 'Ue?t$JI5~Dgrjz8r' h", "x -u bob -p " + m + " h"},
      {"x upload --key=fRu0FQYIKsmq0SkzKos", "x upload --key=" + m},
      // Connecting as a named user, feeding a command that unlocks, a user and a password of
      // people's making, a token added by name, SQL's SET PASSWORD, a literal a call turns into
      // the credential, an HMAC's key, a PHP array's pair, a page's field, a session's cookie.
      {"x connect 10.1.2.3 --user app_user TE1xGml3UTgE", "x connect 10.1.2.3 --user app_user " + m},
      {"printf '%s\\n' 'Kx7mQ2pR9vT' | x unlock", "printf '%s\\n' " + m + " | x unlock"},
      {"x vault open <<< \"Spring571\"", "x vault open <<< " + m},
      {"x auth oyamamoto Sup3rm@n51# --save", "x auth oyamamoto " + m + " --save"},
      {"x token add ci-bot ErR1ZLIaKsVRM2TgY4D", "x token add ci-bot " + m},
      {"SET PASSWORD FOR 'bob'@'localhost' = 'Pepper27';", "SET PASSWORD FOR 'bob'@'localhost' = " + m + ";"},
      {"let token = String::from(\"nupwIvH8K9Xrk1tEClmPw\");", "let token = String::from(" + m + ");"},
      {"sig = hmac.new(b\"3PkI2QjqQBZR4mnu0ac\", body, hashlib.sha256).hexdigest()",
       "sig = hmac.new(b" + m + ", body, hashlib.sha256).hexdigest()"},
      {"$c = new Z\\Client(['key' => 'rootops', 'secret' => \"Fre3d0m319\"]);",
       "$c = new Z\\Client(['key' => 'rootops', 'secret' => " + m + "]);"},
      {"await page.fill('#password', \"8bad6aee17e4c3a9b1f0d2e5c7a9b3d1\")", "await page.fill('#password', " + m + ")"},
      {"await page.type('#pw', \"Xk29vBq7Lm\")", "await page.type('#pw', " + m + ")"},
      {"Cookie: theme=dark; session=ohMvesvVKBqZaXrdj6KSrZ; lang=en", "Cookie: theme=dark; session=" + m + "; lang=en"},
      {"Invalid API key provided: Sc8LQkhhpV", "Invalid API key provided: " + m},
      // A cloud provider's secret key whose slashes cut it short, given bare.
      {"export KEY=$(cat k); echo wJalrXUtnFEMI/K7MDENG/bPxRfiCYzK9q2Wv8rTl", "export KEY=$(cat k); echo " + m},
  };
  for (const Case& c : cases) {
    const std::string kept = withhold(c.text);
    EXPECT_EQ(kept, c.kept) << c.text;
    EXPECT_EQ(withhold(kept), kept) << "withheld again: " << kept;
  }
}

// The splitter the context rules read commands with: words, quotes, operators, here-strings and
// here-documents, and what a shell would refuse read as text.
TEST(WithholdClasses, ShellWords) {
  namespace shell_words = lorimet::guard::shell_words;
  auto values = [](std::string_view text) {
    shell_words::Split split;
    shell_words::split(text, split);
    std::vector<std::vector<std::string>> out;
    for (const auto& c : split.commands) {
      out.emplace_back();
      for (const auto& w : c.words) out.back().emplace_back(w.value);
    }
    return out;
  };
  using Lines = std::vector<std::vector<std::string>>;
  EXPECT_EQ(values("a 'b c' \"d \\\" e\" f\\ g"), (Lines{{"a", "b c", "d \" e", "f g"}}));
  EXPECT_EQ(values("a; b && c || d | e & f\ng"), (Lines{{"a"}, {"b"}, {"c"}, {"d"}, {"e"}, {"f"}, {"g"}}));
  EXPECT_EQ(values("don't stop"), (Lines{{"don't", "stop"}}));  // a quote never closed is an apostrophe
  EXPECT_EQ(values("x \"y z"), (Lines{{"x", "\"y", "z"}}));
  EXPECT_EQ(values("a $(b c) d # e f"), (Lines{{"a", "$(b c)", "d"}}));
  EXPECT_EQ(values("a \\\n b"), (Lines{{"a", "b"}}));
  // A word read as it stands, then joined by a continued line, a quote or a backslash.
  EXPECT_EQ(values("ab\\\ncd ef'g h' ij\"k\" l\\m n$(o p)q"), (Lines{{"abcd", "efg h", "ijk", "lm", "n$(o p)q"}}));
  const std::string marked = "x " + std::string(kWithheld) + " y";
  EXPECT_EQ(values(marked), (Lines{{"x", std::string(kWithheld), "y"}}));  // the marker is one word

  shell_words::Split split_piped;
  shell_words::split("echo a | b c > out.txt 2>&1; d <<< e", split_piped);
  const auto& piped = split_piped.commands;
  ASSERT_EQ(piped.size(), 3u);
  EXPECT_EQ(piped[0].pipeline, piped[1].pipeline);
  EXPECT_NE(piped[1].pipeline, piped[2].pipeline);
  EXPECT_TRUE(piped[1].words[2].redirect);
  EXPECT_EQ(piped[1].words[2].value, "out.txt");
  EXPECT_TRUE(piped[2].words[1].here_string);

  const std::string document = "cat <<'EOF' | f\nline one\n  line two\nEOF\ng";
  shell_words::Split split_documented;
  shell_words::split(document, split_documented);
  const auto& documented = split_documented.commands;
  ASSERT_EQ(documented.size(), 3u);
  ASSERT_EQ(documented[0].here_documents.size(), 1u);
  const auto [start, end] = documented[0].here_documents[0];
  EXPECT_EQ(document.substr(start, end - start), "line one\n  line two\n");
  EXPECT_EQ(documented[2].words[0].value, "g");
  // A process substitution's commands feed the command around them; a subshell's feed none.
  shell_words::Split split_fed;
  shell_words::split("x login < <(echo a | tr -d b) --user c; (y z)", split_fed);
  const auto& fed = split_fed.commands;
  ASSERT_EQ(fed.size(), 5u);
  EXPECT_EQ(values("x login < <(echo a | tr -d b) --user c; (y z)"),
            (Lines{{"x", "login"}, {"echo", "a"}, {"tr", "-d", "b"}, {"--user", "c"}, {"y", "z"}}));
  EXPECT_EQ(fed[1].feeds, 0u);
  EXPECT_EQ(fed[2].feeds, 0u);
  EXPECT_EQ(fed[3].feeds, shell_words::Command{}.feeds);
  EXPECT_EQ(fed[4].feeds, shell_words::Command{}.feeds);
  // Without its last line a here-document runs to the end of the text.
  const std::string open = "cat <<EOF\nx\ny";
  shell_words::Split split_open;
  shell_words::split(open, split_open);
  const auto [open_start, open_end] = split_open.commands.at(0).here_documents.at(0);
  EXPECT_EQ(open.substr(open_start, open_end - open_start), "x\ny");
}

}  // namespace
}  // namespace withhold_classes_test
