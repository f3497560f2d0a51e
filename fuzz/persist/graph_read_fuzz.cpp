// Feeds arbitrary bytes to the history graph's reader as the records of `lorimet.graph` (after a
// header of its kind, so that the records are reached), in batches the first byte cuts them
// into. Every number is read as a node and looked up by its id, and an id no node has too.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
  auto g = graph::GraphFile::open(dir, ends);
  if (!g) return 0;
  for (graph::Number n = 0; n < count; ++n) {
    auto node = (*g)->node(n);
    if (!node) continue;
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
