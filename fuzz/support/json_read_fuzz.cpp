// Feeds arbitrary bytes to the strict JSON reader: as a generic value (whose compact form must
// read back to the same text) and as a small record with nested records, maps and sequences.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/json.hpp"
#include "support/json_read.hpp"

namespace fuzz {

namespace jr = lorimet::support::json_read;

// The nested record; its fields are filled through the member pointers listed in its json_record
// overload, and `x` stays empty unless the reader sets it.
struct Inner {
  std::string name;
  std::uint64_t n = 0;
  std::optional<double> x;
};
struct Doc {
  std::string title;
  // A 16-bit field gives the decoder a narrow integer target: numbers outside -32768 to 32767
  // cannot fit it.
  std::int16_t small = 0;
  bool flag = false;
  std::vector<Inner> items;
  std::map<std::string, Inner> by_name;
  std::set<std::string> tags;
  // Holds whatever JSON value sits under `extra`, kept as a generic value rather than decoded as a
  // record.
  jr::Value extra;
};

// Chosen by overload on the std::type_identity tag; the static record is built once, so the
// returned reference stays valid for every later decode.
inline const jr::Record<Inner>& json_record(std::type_identity<Inner>) {
  static const jr::Record<Inner> r{
      "Inner",
      {jr::required("name", &Inner::name), jr::required("n", &Inner::n),
       jr::optional("x", &Inner::x)},
      true};
  return r;
}
inline const jr::Record<Doc>& json_record(std::type_identity<Doc>) {
  static const jr::Record<Doc> r{"Doc",
                                 {jr::required("title", &Doc::title),
                                  jr::optional("small", &Doc::small),
                                  jr::optional("flag", &Doc::flag),
                                  jr::optional("items", &Doc::items),
                                  jr::optional("by_name", &Doc::by_name),
                                  jr::optional("tags", &Doc::tags),
                                  jr::optional("extra", &Doc::extra)}};
  return r;
}

// Every failure must name a line from 1 up, carry a message, and render to some text.
void check_error(std::string_view text, const jr::Error& e) {
  if (e.line == 0 || e.message.empty()) std::abort();
  if (e.text().empty()) std::abort();
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = lorimet::support::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Round trip: the compact text of a parsed value must parse again and compact to the same
  // string. Compact forms are compared, not the input, since the input may hold whitespace or
  // spacing the compact form drops.
  auto v = fuzz::jr::parse(text);
  if (v) {
    const std::string once = json::compact(*v);
    auto again = fuzz::jr::parse(once);
    if (!again || json::compact(*again) != once) std::abort();
    (void)json::pretty(*v);
  } else {
    fuzz::check_error(text, v.error());
  }

  // The same text decoded as a Doc: a failure is checked like a parse failure, and a success is
  // not examined further.
  auto d = fuzz::jr::decode<fuzz::Doc>(text);
  if (!d) fuzz::check_error(text, d.error());
  return 0;
}
