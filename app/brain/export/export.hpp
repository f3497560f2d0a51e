#pragma once
// The Brain export: one project on one branch, now or at a past sequence, as one self-contained
// HTML file: the Brain page with its style sheet and script inlined and the data of its routes
// written into it, so it opens from disk, needs no daemon and contacts nothing. Every string
// that looks like a credential is replaced by a marker first, and the export says what it
// withheld and by which rule.
//
// (`export` is a keyword, hence the trailing underscore of the namespace.)
#include <array>
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/brain/query.hpp"
#include "app/brain/route.hpp"
#include "support/json.hpp"

namespace lorimet::brain::export_ {

namespace export_texts {
// Placeholders: the project, the branch, the sequence (`at`, else the head's).
inline constexpr std::string_view kFileName = "lorimet-brain-{}-{}-seq{}.html";
// Placeholder: the size the file may not pass ("512 MiB").
inline constexpr std::string_view kTooLarge =
    "this export would be larger than {}, the most one export file may hold, so none was made";
// Placeholder: the piece of the page that is missing.
inline constexpr std::string_view kNoSplicePoint =
    "the Brain's page holds no `{}`, so no export can be made from it";
// Placeholders: which document (the style sheet, the script), the sequence it holds.
inline constexpr std::string_view kUnsafeDocument =
    "the Brain's {} holds `{}`, which would end its element early inside an export file";
// Placeholder: the digest library's reason.
inline constexpr std::string_view kNoDigest = "the export's content policy could not be computed: {}";
}  // namespace export_texts

// The largest export file made: a larger one is refused (413) while it is being put together.
inline constexpr std::size_t kMaxFileBytes = std::size_t{512} << 20;

// How many characters of an entry's value go into the file.
inline constexpr std::size_t kValueChars = 20000;

// Members of the records the walk never examines (nor anything below them).
inline constexpr std::array<std::string_view, 30> kUnexamined = {
    "key",     "keys",    "id",        "branch",     "branches",   "a",        "b",
    "namespace", "namespaces", "to",   "by",         "who",        "kind",     "state",
    "status",  "held_by", "done_by",   "path",       "sources",    "columns",  "policy",
    "version", "client",  "client_id", "task",       "depends_on", "blocked_by", "what",
    "commit",  "message"};

// One string withheld: where the walk met it and the id of the credential rule that matched.
struct Withheld {
  std::string where;
  std::string rule;
  bool operator==(const Withheld&) const = default;
};
using WithheldList = std::vector<Withheld>;

// What the walk knows beyond the value itself, by path: the whole text each cut string was cut
// from (judged in its place), and the members copied as their writer wrote them, below which
// every member is examined whatever its name.
struct Marks {
  std::map<std::string, std::string, std::less<>> whole;
  std::set<std::string, std::less<>> open;
};

// The file and its description (the preview).
struct Made {
  std::string file;
  support::json::Value preview;
};

// The export of the query's project (`ns`) on its branch (`branch`), now or at `at`. Everything
// comes from one moment: the entries, the graph and `seq` from one commit (the head, or the
// commit in force at `at`), the summary and the attention list from the head read with it.
// 413 once the file would pass `max_file_bytes`; 500 when the rules or the page cannot be used.
[[nodiscard]]
std::expected<Made, Error> build(const Context& context, const Query& query,
                                 std::size_t max_file_bytes = kMaxFileBytes);

// Withholds every string in `value` that a credential rule matches, appending (path, rule) to
// `withheld` in walk order: list elements add "[index]", object members "." and the name; the
// 30 names above are skipped, except below an open path. 500 when the rules did not load.
[[nodiscard]]
std::expected<void, Error> scrub(support::json::Value& value, std::string_view path,
                                 WithheldList& withheld, const Marks& marks = {});

// One string (anything else is left alone), judged on `whole` when given (the text it was cut
// from), else on itself; a match replaces it whole by the guard's marker (guard::secrets::kWithheld).
[[nodiscard]]
std::expected<void, Error> scrub_string(support::json::Value& value, std::string_view path,
                                        WithheldList& withheld,
                                        std::optional<std::string_view> whole = std::nullopt);

// The Brain's page with the style sheet and the script inlined and the data before the script.
class Frame {
 public:
  // The compiled-in documents.
  [[nodiscard]] static std::expected<Frame, Error> compiled_in();
  // Any three documents: 500 when the page lacks a place the export fills, or the sheet or the
  // script holds a sequence that would end its element early.
  [[nodiscard]]
  static std::expected<Frame, Error> of(std::string_view page, std::string_view sheet,
                                        std::string_view script);

  // The file's length without the data's text.
  std::size_t size_beside_data() const;
  // The file around `data` (JSON text, escaped with append_escaped): the charset meta followed
  // by a content policy that lets only these inline elements run, the sheet in place of its
  // link, and the data and the script in place of the script's element.
  [[nodiscard]] std::expected<std::string, Error> file(std::string_view data) const;

 private:
  std::string_view page_, sheet_, script_;
  std::size_t charset_end_ = 0, link_at_ = 0, script_at_ = 0;
};

// Appends JSON text with every "</" written "<\/" and every "<!--" written "<\u0021--", so it can
// neither end the script element it sits in nor open a comment there.
void append_escaped(std::string& out, std::string_view json);

// The file of the export data: the data written compactly, escaped and put into the page.
[[nodiscard]] std::expected<std::string, Error> assemble(const support::json::Value& data);

}  // namespace lorimet::brain::export_
