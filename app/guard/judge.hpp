#pragma once
// The one judge of a credential's value. Every finder of the guard (a rule of the document, a
// shape of a class, a command's words, a run of random text) hands each value it finds here once,
// with its place: how strongly what stands around the value says a credential stands there. The
// judge answers by the value's own shape: a published format, key material, random text, a
// password as people make one (letters with digits or symbols), a passphrase, a long hex of a
// generated key. A word, an identifier in any case style, a number, a version, a path, a URL
// without a password, an expression, a type, a grammar's production, a placeholder or a reference
// is never such evidence, wherever it stands.
//
// The place decides only how weak a shape may still count, and whether a record may withhold a
// value on its place alone: a record of a step costs little when it loses a word, a write that is
// refused loses a note. So a write is refused only for evidence (`Refuse`); a record and the
// Brain's export also withhold what a declared slot holds (`Withhold`).
//
//   judge(value, place)     the verdict on one value (quotes around it are the value's own
//                           syntax, and read away; blanks around it are no part of it)
#include <cstdint>
#include <string_view>

namespace lorimet::guard::judge {

enum class Place : std::uint8_t {
  // Found by a published form of its own (a token's prefix, a JSON web token, an access key
  // id, a webhook's path, a private key in base64 or DER): anything but a placeholder there.
  Format,
  // A private key block from its first line on: the block is key material when a body follows
  // its first line; its first line alone is withheld by a record, never refused.
  KeyBlock,
  // A declared credential slot: `--password V`, `<password>V</password>`, `PASSWORD=V`,
  // `password: V`, `IDENTIFIED BY 'V'`, a URL's password, a .netrc entry's password, a secret
  // fed to a command that reads one. The weakest shape of a password counts (`hunter2`,
  // `S3cret`); a record withholds any value there that stands for something.
  Slot,
  // A value a name in code that marks a credential is given (`password = V`, `self.token = V`):
  // a slot, where an expression, a call, a member, a type and a name in code are no value.
  Code,
  // A value that may be a credential among other values: a call's literal argument, a
  // configuration's directive, a connection string's field, the word after a credential's name
  // between shell words. The weakest shape of a password counts, on every road.
  Argument,
  // A password by position in a command that takes one (`user create bob V`, `using V`): a
  // password's shape of eight characters or more (seven where a symbol or a digit stands for a
  // letter).
  Position,
  // Where a generated value stands whatever its name says (a signed URL's signature, a session
  // cookie, random text under a name that says the secret is kept elsewhere): random text, long
  // hex, a token's look.
  Generated,
  // A label, or a line of output that names the credential before it (`token rejected: V`,
  // `The deploy token is V`): random text, or a password people make with a symbol.
  Label,
  // A word of a sentence that speaks of a credential elsewhere: the same, where random text is
  // twelve characters or more.
  Sentence,
  // Nothing around it: a run that reads as random text is withheld by a record, never refused.
  Bare,
};

enum class Verdict : std::uint8_t {
  None,      // holds no credential
  Withhold,  // a record withholds it; a write stores it
  Refuse,    // evidence of a credential: a write is refused, a record withholds it
};

Verdict judge(std::string_view value, Place place);

}  // namespace lorimet::guard::judge
