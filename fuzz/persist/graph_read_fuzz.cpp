// Feeds arbitrary bytes to the history graph's reader as the records of `lorimet.graph` (after a
// header of its kind, so that the records are reached), in batches the first byte cuts them
// into, with the checksums a snapshot would name (right, one of them wrong, or none as from a
// snapshot of the build before, as the first byte says). Every number is read as a node and
// looked up by its id, and an id no node has too; a node read is one whose parents and jump
// name other nodes of the graph.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/persist/graph.hpp"

namespace fs = std::filesystem;
namespace graph = lorimet::persist::graph;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path dir = (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) /
                              ("lorimet-graph-fuzz-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string file(graph::kMagic);
  file.append("\x01\0\0\0\x38\0\0\0", 8);
  file.append(16, '\0');
  file.append(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(dir / graph::kFileName, std::ios::binary);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
  }
  const auto count = static_cast<graph::Number>(size / graph::kNodeBytes);
  std::vector<graph::Number> ends;
  const graph::Number every = size > 0 ? 1 + data[0] % 8 : 1;
  for (graph::Number end = every; end < count; end += every) ends.push_back(end);
  if (count > 0) ends.push_back(count);
  std::optional<std::vector<std::uint64_t>> sums;
  if (size > 0 && (data[0] & 0x30) != 0) {
    sums.emplace();
    const std::string_view records(file.data() + graph::kHeaderBytes, std::size_t{count} * graph::kNodeBytes);
    for (std::size_t at = 0; at < records.size(); at += std::size_t{graph::kStretch} * graph::kNodeBytes)
      sums->push_back(graph::stretch_sum(records.substr(at, std::size_t{graph::kStretch} * graph::kNodeBytes)));
    if ((data[0] & 0x30) == 0x30 && !sums->empty()) sums->back() ^= 1;
  }
  auto g = graph::GraphFile::open(dir, ends, sums);
  if (!g) return 0;
  for (graph::Number n = 0; n < count; ++n) {
    auto node = (*g)->node(n);
    if (!node) continue;
    if (node->jump != lorimet::core::graph::kNone && node->jump >= count) std::abort();
    for (graph::Number p : node->parents)
      if (p != lorimet::core::graph::kUnknown && (p >= count || p == n)) std::abort();
    // A number found by id names a node of that id.
    auto found = (*g)->find(node->id);
    if (found && *found) {
      auto again = (*g)->node(**found);
      if (again && again->id != node->id) std::abort();
    }
  }
  (void)(*g)->find(lorimet::core::id::CommitId());
  return 0;
}
