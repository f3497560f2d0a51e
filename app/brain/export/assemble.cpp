// Putting the export's data into the Brain's page.
#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "app/brain_page/documents.hpp"
#include "app/brain/export/export.hpp"

namespace lorimet::brain::export_ {

namespace {

// Where the page takes the export's pieces.
constexpr std::string_view kCharset = R"(<meta charset="utf-8">)";
constexpr std::string_view kSheetLink = R"(<link rel="stylesheet" href="/brain/app.css">)";
constexpr std::string_view kScriptElement = R"(<script src="/brain/app.js"></script>)";

// What replaces them.
constexpr std::string_view kSheetOpen = "<style>\n", kSheetClose = "\n</style>";
constexpr std::string_view kDataOpen = "<script>", kDataStart = "window.LORIMET_EXPORT = ",
                           kDataEnd = ";", kDataClose = "</script>\n";
constexpr std::string_view kScriptOpen = "<script>\n", kScriptClose = "\n</script>";

// A file opened from disk has no response headers: the policy rides in the page. Placeholders:
// the digests of the data script, the script and the sheet (44 characters each).
constexpr std::string_view kPolicy =
    "\n<meta http-equiv=\"content-security-policy\" content=\"default-src 'none'; script-src "
    "'sha256-{}' 'sha256-{}'; style-src 'sha256-{}'; img-src data:; connect-src 'none'; "
    "base-uri 'none'; form-action 'none'\">";
constexpr std::size_t kDigestChars = 44;
// Each of the three two-character "{}" placeholders becomes a 44-character base64 SHA-256 digest.
constexpr std::size_t kPolicyChars = kPolicy.size() - 3 * 2 + 3 * kDigestChars;

// Sequences that end a style or script element early, or open a comment inside a script.
constexpr std::array<std::string_view, 3> kUnsafe = {"</script", "</style", "<!--"};

// Letters are compared after std::tolower on unsigned bytes, so "</SCRIPT" is found as well as
// "</script".
std::size_t find_ascii_nocase(std::string_view text, std::string_view what) {
  auto it = std::search(text.begin(), text.end(), what.begin(), what.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it == text.end() ? std::string_view::npos : static_cast<std::size_t>(it - text.begin());
}

std::expected<void, Error> safe(std::string_view what, std::string_view document) {
  for (auto seq : kUnsafe)
    if (find_ascii_nocase(document, seq) != std::string_view::npos)
      return std::unexpected(Error{500, fmt::format(fmt::runtime(export_texts::kUnsafeDocument), what, seq)});
  return {};
}

Error no_digest(const std::string& why) {
  return Error{500, fmt::format(fmt::runtime(export_texts::kNoDigest), why)};
}

}  // namespace

std::expected<Frame, Error> Frame::compiled_in() {
  const auto& docs = brain_page::documents();
  return of(docs[0].bytes, docs[1].bytes, docs[2].bytes);
}

std::expected<Frame, Error> Frame::of(std::string_view page, std::string_view sheet,
                                      std::string_view script) {
  Frame f;
  f.page_ = page;
  f.sheet_ = sheet;
  f.script_ = script;
  // Only the first occurrence of each marker is used. A page lacking any one of them fails with a
  // 500 naming it.
  for (auto [piece, at] : {std::pair{kCharset, &f.charset_end_}, std::pair{kSheetLink, &f.link_at_},
                           std::pair{kScriptElement, &f.script_at_}}) {
    *at = page.find(piece);
    if (*at == std::string_view::npos)
      return std::unexpected(Error{500, fmt::format(fmt::runtime(export_texts::kNoSplicePoint), piece)});
  }
  // The policy goes in just after the charset tag, so its position is the end of that tag.
  f.charset_end_ += kCharset.size();
  // The sheet and script are copied in verbatim, so they are refused if they hold anything that
  // would close their element or open a comment. The data is escaped separately by append_escaped.
  if (auto ok = safe("style sheet", sheet); !ok) return std::unexpected(ok.error());
  if (auto ok = safe("script", script); !ok) return std::unexpected(ok.error());
  return f;
}

// This is the page minus the link and script element it replaces, plus the policy, the sheet and
// script with their wrappers, and the data script's fixed text. file reserves this plus the data
// length.
std::size_t Frame::size_beside_data() const {
  return page_.size() - kSheetLink.size() - kScriptElement.size() + kPolicyChars + kSheetOpen.size() +
         sheet_.size() + kSheetClose.size() + kDataOpen.size() + kDataStart.size() + kDataEnd.size() + kDataClose.size() +
         kScriptOpen.size() +
         script_.size() + kScriptClose.size();
}

std::expected<std::string, Error> Frame::file(std::string_view data) const {
  // Each digest covers exactly the text its inline element will hold. kDataOpen adds no newline,
  // while the sheet and script each sit between two newlines from their open and close strings.
  auto data_digest = brain_page::digest_base64({kDataStart, data, kDataEnd});
  if (!data_digest) return std::unexpected(no_digest(data_digest.error()));
  auto script_digest = brain_page::digest_base64({"\n", script_, "\n"});
  if (!script_digest) return std::unexpected(no_digest(script_digest.error()));
  auto sheet_digest = brain_page::digest_base64({"\n", sheet_, "\n"});
  if (!sheet_digest) return std::unexpected(no_digest(sheet_digest.error()));
  const std::string policy = fmt::format(fmt::runtime(kPolicy), *data_digest, *script_digest, *sheet_digest);

  // The pieces go in at the places found in the page, in page order; nothing put in is searched.
  struct Splice {
    std::size_t at;
    std::size_t replaced;
    std::array<std::string_view, 8> text;
  };
  std::array<Splice, 3> splices = {{
      {charset_end_, 0, {policy}},
      {link_at_, kSheetLink.size(), {kSheetOpen, sheet_, kSheetClose}},
      {script_at_, kScriptElement.size(), {kDataOpen, kDataStart, data, kDataEnd, kDataClose, kScriptOpen, script_, kScriptClose}},
  }};
  // Splices are applied left to right, copying the page between them. Unused slots in the
  // eight-piece arrays are empty views and append nothing.
  std::ranges::sort(splices, {}, &Splice::at);
  std::string out;
  out.reserve(size_beside_data() + data.size());
  std::size_t from = 0;
  for (const auto& s : splices) {
    out.append(page_.substr(from, s.at - from));
    for (auto piece : s.text) out.append(piece);
    // The replaced marker is skipped. The charset splice replaces nothing, so copying resumes at
    // its own position.
    from = s.at + s.replaced;
  }
  out.append(page_.substr(from));
  return out;
}

void append_escaped(std::string& out, std::string_view json) {
  std::size_t from = 0;
  for (std::size_t i = json.find('<'); i != std::string_view::npos; i = json.find('<', i + 1)) {
    const std::string_view rest = json.substr(i);
    if (rest.starts_with("</")) {
      out.append(json.substr(from, i + 1 - from));
      out += "\\";
      from = i + 1;
    } else if (rest.starts_with("<!--")) {
      out.append(json.substr(from, i + 1 - from));
      out += "\\u0021";
      // The "!" was replaced by its escape, so copying resumes after it.
      from = i + 2;
    }
  }
  out.append(json.substr(from));
}

// The frame is rebuilt from the compiled-in documents on every call, so a bad page or sheet fails
// each export with its 500.
std::expected<std::string, Error> assemble(const support::json::Value& data) {
  auto frame = Frame::compiled_in();
  if (!frame) return std::unexpected(frame.error());
  std::string text;
  append_escaped(text, support::json::compact(data));
  return frame->file(text);
}

}  // namespace lorimet::brain::export_
