#pragma once
// Credentials a command gives where nothing names them, found by what the command's words say
// around them, whatever the command's tool is called, each with its class (a write is refused
// for them and a record withholds them; see app/guard/recognizer.hpp):
//
//   - the value of a name that marks a secret, as the next word (`password V`, `input_pw V`),
//     where it reads as a credential (value_shape::after_a_name);
//   - a password option's value (-p -P -pw -w -W -a -k -K, attached or after a blank; -t too in
//     a command that logs in): in a command that names a user (-u, -U, -l, --user, --login, the
//     word user and a name, an LDAP bind name) or speaks of credentials, logging in, encryption or
//     an archive, any value that is not a number, a port mapping, a path, a URL, a plain word, a
//     name or the next option; elsewhere a value that reads as random;
//   - the password of a user:password, user%password or user,password given to an option named
//     for a user, a login or credentials; of user%password anywhere and user:password by
//     position, where the password reads as random or as people make them;
//   - a password option that is a user option's twin (`/ru bob /rp V`, `-su x -sp V`);
//   - what is echoed or printed into a command, or given to it as a here-string, a
//     here-document or a process substitution, when that command or a later one of its
//     pipeline speaks of a secret, a password, a login, a token or a key (a search such as grep
//     does not), or asks for a password (a password option with no value: the document's first
//     line);
//   - the value of `--value` (`--data`, `--body`, `--secret-string`) in a command that speaks of
//     a secret and stores one;
//   - a word shaped like a password (password_shaped, 8 or more) in a command that creates or
//     changes a user or a password, hashes one, connects using one or stores one by name (`auth
//     set NAME V`; a user's name after the word that says user is not one).
//
// Quoted words that hold a command (`sh -c '...'`, `psql -c "..."`) and command substitutions
// are read as commands too, two levels deep.
//
// Each rule finds where a value stands; the judge (app/guard/judge.hpp) says what it is, once.
//
//   each_span(text, found)   calls found(start, end, class, verdict) for each span of text whose
//                            value the judge found to hold a credential or a record to withhold
#include <cstddef>
#include <functional>
#include <string_view>

#include "app/guard/classes.hpp"
#include "app/guard/judge.hpp"

namespace lorimet::guard::context_rules {

// A span a rule found, its class and what the judge said of its value (never `None`).
using Classed = std::function<void(std::size_t, std::size_t, classes::Class, judge::Verdict)>;

void each_span(std::string_view text, const Classed& found);

}  // namespace lorimet::guard::context_rules
