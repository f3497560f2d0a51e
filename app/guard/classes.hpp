#pragma once
// The classes of credentials the guard recognizes beyond the patterns of the compiled-in rules
// document (app/assets/secret_rules.toml), each named by a rule id as the document's rules are:
// a write that holds one is refused naming that id (and `allow_secret` takes it like any rule's),
// a record of a step and the Brain's export withhold it. Three of them widen a rule of the
// document and share its id and description (a private key block whole, an Authorization
// header's credential whatever its scheme, a URL's password whatever it holds).
//
// A class names what found a value; whether a write is refused for it, the judge says
// (app/guard/judge.hpp). A token known by its look alone (`random-token`) has nothing around it:
// a memory value holds ids, digests, generated names and base64 data that nothing marks as a
// credential, so records and the export withhold such a run and a write is never refused for it.
//
//   info(c)       the class's id and description
//   kClasses      every class, in the order their ids follow the document's
#include <array>
#include <cstdint>
#include <string_view>

namespace lorimet::guard::classes {

enum class Class : std::uint8_t {
  PrivateKey,          // a private key block, from its first line to its last
  BearerToken,         // an Authorization header's credential, whatever its scheme
  UrlPassword,         // a URL's password whatever it holds, a URL user that looks like a token
  TokenPrefix,         // a token whose prefix names the service that issued it
  WebhookUrl,          // a webhook address whose path is its secret
  PasswordFile,        // a .netrc or .pgpass entry's password
  SessionCookie,       // a session's cookie
  SqlPassword,         // a password in an SQL statement
  CallPassword,        // a literal a call hashes, makes a user with, logs in or signs with
  SecretStore,         // what a command that stores secrets is given
  FedSecret,           // a secret echoed, piped or fed as a here-document into a command that reads one
  UserPassword,        // a password given with a user (user:V, user%V, user/V@host)
  PasswordOption,      // a password option's value
  NamedSecret,         // a value given to a name that marks a secret, in any syntax
  PositionalPassword,  // a password by position in a command that makes a user, logs in or connects
  OutputSecret,        // a credential a line of output quotes after words that name it
  RandomToken,         // a run that reads as random text, with nothing around it
};

struct Info {
  Class of;
  std::string_view id;
  std::string_view description;  // follows "looks like it holds"
};

inline constexpr std::array<Info, 17> kClasses = {{
    {Class::PrivateKey, "private-key", "a private key block"},
    {Class::BearerToken, "bearer-token", "an HTTP Bearer or Basic credential"},
    {Class::UrlPassword, "url-password", "a password written into a URL"},
    {Class::TokenPrefix, "token-prefix", "a token whose prefix names the service that issued it"},
    {Class::WebhookUrl, "webhook-url", "a webhook address whose path is its secret"},
    {Class::PasswordFile, "password-file", "the password of a .netrc or .pgpass entry"},
    {Class::SessionCookie, "session-cookie", "a session cookie"},
    {Class::SqlPassword, "sql-password", "a password in an SQL statement"},
    {Class::CallPassword, "call-password", "a password passed to a call that hashes it, makes a user, logs in or signs"},
    {Class::SecretStore, "secret-store", "a value given to a command that stores secrets"},
    {Class::FedSecret, "fed-secret", "a secret fed to a command that reads one"},
    {Class::UserPassword, "user-password", "a password given together with a user's name"},
    {Class::PasswordOption, "password-option", "a password given to a command's password option"},
    {Class::NamedSecret, "named-secret", "a value given to a name that marks a password, token, secret or key"},
    {Class::PositionalPassword, "positional-password", "a password given by position to a command that takes one"},
    {Class::OutputSecret, "output-secret", "a credential quoted in a program's output"},
    {Class::RandomToken, "random-token", "a random-looking token"},
}};

constexpr const Info& info(Class c) { return kClasses[static_cast<std::size_t>(c)]; }

// Every class's place in the list is its own.
static_assert([] {
  for (std::size_t i = 0; i < kClasses.size(); ++i)
    if (static_cast<std::size_t>(kClasses[i].of) != i) return false;
  return true;
}());

}  // namespace lorimet::guard::classes
