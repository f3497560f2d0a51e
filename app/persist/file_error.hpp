#pragma once
// What went wrong with one of the store's own files, the log or the snapshot: an
// operating-system failure under a context ("cannot open {path}: {os error}"), a file that is
// not of its kind, one of a format version this build does not read, or damage inside it.
// The two files share these forms and their words; each names itself and its damage:
//
//   class WalError : public FileError<WalError> {
//     static constexpr std::string_view kWhat = "write-ahead log";  // "... a Lorimet {kWhat} ..."
//     static std::string versions_read();                          // "version 1"
//     static std::string damage(const Fields&);                    // the fourth form's message
//   };
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "support/os_error.hpp"

namespace lorimet::persist {

template <class File>
class FileError {
 public:
  // The four forms, in the order of each file's own Kind.
  enum class Form { Io, BadMagic, Version, Damaged };

  // An operating-system failure under a context such as "cannot open {path}".
  static File io(std::string context, int err) {
    return io_text(std::move(context), support::os_error_text(err), err);
  }
  // An I/O-kind failure whose error part is not an errno's text (e.g. "record too large").
  static File io_text(std::string context, std::string error_text, int err = 0) {
    return make({Form::Io, std::move(context), std::move(error_text), 0, err});
  }
  // A file whose first bytes are not this kind's magic.
  static File bad_magic(std::string path) { return make({Form::BadMagic, std::move(path), {}, 0, 0}); }
  // A file of this kind in a format version this build does not read.
  static File version(std::string path, std::uint32_t found) {
    return make({Form::Version, std::move(path), {}, found, 0});
  }

  std::string message() const {
    switch (f_.form) {
      case Form::Io: return fmt::format("{}: {}", f_.context, f_.detail);
      case Form::BadMagic:
        return fmt::format("{} is not a Lorimet {} (wrong magic bytes)", f_.context, File::kWhat);
      case Form::Version:
        return fmt::format("{} is a Lorimet {} of format version {}; this build reads {}",
                           f_.context, File::kWhat, f_.number, File::versions_read());
      case Form::Damaged: return File::damage(f_);
    }
    return {};
  }
  // The errno behind an Io error, 0 otherwise.
  int os_errno() const { return f_.err; }
  const std::string& context() const { return f_.context; }

 protected:
  struct Fields {
    Form form = Form::Io;
    std::string context;       // Io: the context; the others: the path, or as the file says
    std::string detail;        // Io: the error text; Damaged: the reason
    std::uint64_t number = 0;  // Version: the version found; Damaged: as the file says
    int err = 0;               // Io: the errno, when there is one
  };

  static File make(Fields fields) {
    File e;
    static_cast<FileError&>(e).f_ = std::move(fields);
    return e;
  }
  Form form() const { return f_.form; }
  const Fields& fields() const { return f_; }

 private:
  Fields f_;
};

}  // namespace lorimet::persist
