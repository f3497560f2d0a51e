// What a put's guard spends on real text nobody here wrote: this machine's man pages, its
// packages' documentation, Python's standard library, npm's docs and the system's configuration
// files, read at run time (nothing of them is kept in the repository) and cut the way an agent
// stores notes: single lines under 200 characters, paragraphs of 1-2 KB, and 64 KiB, 1 MiB and
// 3.5 MiB values made by putting such notes one after another.
//
// Each value is checked once, after other values of the same kinds (so what the guard builds at
// its first use is built), as a store sees each note new. Each size class reports the median
// processor time of one `secrets::check` of a value (the thread's own time, so a loaded machine
// skews it less than a clock), the cost per KiB and how many of its values the guard refused; at
// the end, the cost per KiB of each larger class beside the 1-2 KB notes': a guard linear in size
// keeps those ratios near 1. Only `check` is used, so the same source times an earlier build of
// the guard too (its peer: built from an earlier commit in a worktree of its own).
//
// LORIMET_BENCH_TEXT (folders separated by `:`) replaces the folders read.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/guard/secrets.hpp"

namespace {

namespace fs = std::filesystem;
using lorimet::guard::secrets::Allow;
using lorimet::guard::secrets::check;

constexpr std::size_t kFileLimit = 256 << 10;   // what is read of one file
constexpr std::size_t kPerFolder = 4000;        // notes taken from one folder at most
constexpr std::size_t kValuesPerClass = 600;

// A file's text: gzip-compressed files (man pages, changelogs) read through zlib; nothing for a
// file that holds a NUL byte (not text).
std::string read_text(const fs::path& path) {
  std::string out;
  gzFile file = gzopen(path.c_str(), "rb");  // reads an uncompressed file as it is
  if (file == nullptr) return out;
  char buffer[1 << 14];
  int n = 0;
  while (out.size() < kFileLimit && (n = gzread(file, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  gzclose(file);
  if (out.find('\0') != std::string::npos) out.clear();
  return out;
}

bool wanted(const fs::path& path) {
  const std::string name = path.filename().string();
  static const std::vector<std::string> skipped = {".pyc", ".so", ".png", ".jpg", ".gif", ".svg", ".pdf",
                                                   ".zip", ".db", ".mo", ".whl", ".exe", ".ico"};
  return std::none_of(skipped.begin(), skipped.end(), [&](const std::string& s) { return name.ends_with(s); });
}

struct Notes {
  std::vector<std::string> lines;  // single lines of 20-199 characters
  std::vector<std::string> notes;  // paragraphs joined to 200-2,000 characters
};

// Cuts a text into notes: paragraphs (split at blank lines) joined until the next would pass
// 2,000 bytes, a paragraph longer than that cut at a line break; and every fifth line that is
// long enough to say something.
void cut(std::string_view text, Notes& out) {
  std::string note;
  auto flush = [&] {
    if (note.size() >= 200) out.notes.push_back(note);
    note.clear();
  };
  std::size_t line_no = 0;
  std::size_t at = 0;
  bool blank_before = false;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    const bool blank = line.find_first_not_of(" \t\r") == std::string_view::npos;
    if (!blank && line.size() >= 20 && line.size() < 200 && line_no++ % 5 == 0) out.lines.emplace_back(line);
    if (blank) {
      blank_before = true;
      continue;
    }
    if (note.size() + line.size() + 2 > 2000 || (blank_before && note.size() >= 1000)) flush();
    if (!note.empty()) note += blank_before ? "\n\n" : "\n";
    if (line.size() >= 2000) {
      out.notes.emplace_back(line.substr(0, 2000));
      continue;
    }
    note += line;
    blank_before = false;
  }
  flush();
}

std::vector<fs::path> folders() {
  std::vector<fs::path> out;
  if (const char* given = std::getenv("LORIMET_BENCH_TEXT"); given != nullptr && *given != '\0') {
    std::string_view rest = given;
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      out.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    return out;
  }
  out = {"/usr/share/man/man1", "/usr/share/man/man5", "/usr/share/man/man8", "/usr/share/doc",
         "/usr/lib/node_modules/npm/docs", "/usr/share/git-core", "/etc"};
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib", ec))
    if (entry.path().filename().string().starts_with("python3.")) out.push_back(entry.path());
  return out;
}

// Each folder's notes, in the folders' order; a folder's files in name order, so a machine reads
// the same values every run.
std::vector<Notes> read_folders() {
  std::vector<Notes> out;
  for (const fs::path& folder : folders()) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code type_ec;
      if (it->is_regular_file(type_ec) && !it->is_symlink(type_ec) && wanted(it->path())) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    // Spread over the folder: every k-th file, so one package's files do not fill its share.
    const std::size_t step = std::max<std::size_t>(1, files.size() / 600);
    Notes notes;
    for (std::size_t i = 0; i < files.size() && notes.notes.size() < kPerFolder; i += step) cut(read_text(files[i]), notes);
    if (!notes.notes.empty() || !notes.lines.empty()) out.push_back(std::move(notes));
  }
  return out;
}

// The values of each size class, timed, and other values of the same kinds, read first.
struct Classes {
  std::map<std::string, std::vector<std::string>> values;
  std::vector<std::string> warm_up;
};

// Takes from each folder in turn what `pick` picks, until `count` values are taken; `next` holds
// where each folder's picking goes on.
template <class Pick>
std::vector<std::string> round_robin(const std::vector<Notes>& folders, std::vector<std::size_t>& next, std::size_t count,
                                     Pick&& pick) {
  std::vector<std::string> out;
  for (bool any = true; any && out.size() < count;) {
    any = false;
    for (std::size_t f = 0; f < folders.size() && out.size() < count; ++f) {
      if (const std::string* v = pick(folders[f], next[f])) {
        out.push_back(*v);
        any = true;
      }
    }
  }
  return out;
}

// A value of about `bytes` bytes: notes from `next` on, one after another (from the start again
// when they run out).
std::string concatenated(const std::vector<std::string>& notes, std::size_t& next, std::size_t bytes) {
  std::string out;
  for (; out.size() < bytes && !notes.empty(); ++next) {
    if (!out.empty()) out += "\n\n";
    out += notes[next % notes.size()];
  }
  out.resize(std::min(out.size(), bytes));
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

// Every value is another text: a guard whose cost depends on what it read before (an automaton
// built as texts need it) pays here what it pays for the notes agents write, each new.
const Classes& classes() {
  static const Classes out = [] {
    Classes c;
    const std::vector<Notes> folders = read_folders();
    auto split = [&](std::vector<std::string> both, const std::string& name) {
      for (std::size_t i = 0; i < both.size(); ++i) (i % 2 == 0 ? c.values[name] : c.warm_up).push_back(std::move(both[i]));
    };
    std::vector<std::size_t> line(folders.size(), 0), note(folders.size(), 0);
    split(round_robin(folders, line, 2 * kValuesPerClass, [](const Notes& n, std::size_t& i) -> const std::string* {
      return i < n.lines.size() ? &n.lines[i++] : nullptr;
    }), "under 200");
    std::vector<std::string> passed;  // the notes under 1,000 bytes the 1-2 KB class passed over
    split(round_robin(folders, note, 2 * kValuesPerClass, [&](const Notes& n, std::size_t& i) -> const std::string* {
      while (i < n.notes.size() && n.notes[i].size() < 1000) passed.push_back(n.notes[i++]);
      return i < n.notes.size() ? &n.notes[i++] : nullptr;
    }), "1-2 KB");
    // The large values are made of the notes no class above took, and only of those the guard
    // stores: a value it refuses may end its check at the first credential it finds (an earlier
    // build did), and nearly every large put holds none. Each of these notes was checked alone
    // first, so the large classes read text whose parts were seen: the 1-2 KB class is the one
    // that shows what a new note costs.
    std::vector<std::string> notes = round_robin(folders, note, SIZE_MAX, [](const Notes& n, std::size_t& i) -> const std::string* {
      return i < n.notes.size() ? &n.notes[i++] : nullptr;
    });
    notes.insert(notes.end(), passed.begin(), passed.end());
    std::erase_if(notes, [](const std::string& n) { return check("value", n, Allow{}).has_value(); });
    std::size_t from = 0;
    c.values["64 KB"] = {concatenated(notes, from, 64 << 10)};
    c.values["1 MB"] = {concatenated(notes, from, 1 << 20)};
    c.values["3.5 MB"] = {concatenated(notes, from, (7 << 20) / 2)};
    return c;
  }();
  return out;
}

// The time this thread has spent on a processor: on a machine shared with builds, a wall clock
// would count the time others ran.
double thread_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

std::map<std::string, double>& ns_per_kib() {
  static std::map<std::string, double> out;
  return out;
}

void BM_GuardRealText(benchmark::State& state, const std::string& name) {
  const std::vector<std::string>& values = classes().values.at(name);
  if (values.empty() || values.front().empty()) {
    state.SkipWithError("no text of this size on this machine");
    return;
  }
  // What is built at the first check (the rules, the shapes, the pass over what they need) is
  // built on other text first.
  static const bool warm = [] {
    for (const std::string& v : classes().warm_up) benchmark::DoNotOptimize(check("value", v, Allow{}));
    return true;
  }();
  benchmark::DoNotOptimize(warm);
  std::size_t refused = 0, bytes = 0;
  std::vector<double> each;
  double total = 0;
  for (auto _ : state) {
    for (const std::string& v : values) {
      const double start = thread_ns();
      const bool was_refused = check("value", v, Allow{}).has_value();
      const double ns = thread_ns() - start;
      each.push_back(ns);
      total += ns;
      refused += was_refused ? 1 : 0;
      bytes += v.size();
    }
  }
  std::nth_element(each.begin(), each.begin() + static_cast<std::ptrdiff_t>(each.size() / 2), each.end());
  const double kib = static_cast<double>(bytes) / 1024.0;
  state.counters["values"] = static_cast<double>(values.size());
  state.counters["refused"] = static_cast<double>(refused);
  state.counters["bytes/value"] = static_cast<double>(bytes) / static_cast<double>(each.size());
  state.counters["median_us"] = each[each.size() / 2] / 1000.0;
  state.counters["ns/KiB"] = total / kib;
  ns_per_kib()[name] = total / kib;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const char* names[] = {"under 200", "1-2 KB", "64 KB", "1 MB", "3.5 MB"};
  for (const char* name : names) {
    auto* b = benchmark::RegisterBenchmark(("BM_GuardRealText/" + std::string(name)).c_str(), BM_GuardRealText, std::string(name));
    // Once: a value read again would find what its first reading built.
    b->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(1);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Linearity: each class's cost per KiB beside the 1-2 KB notes'.
  const auto& per = ns_per_kib();
  if (const auto base = per.find("1-2 KB"); base != per.end() && base->second > 0) {
    for (const char* name : names)
      if (const auto it = per.find(name); it != per.end())
        std::printf("ns/KiB %-9s %10.0f  ratio to 1-2 KB %5.2f\n", name, it->second, it->second / base->second);
  }
  return 0;
}
