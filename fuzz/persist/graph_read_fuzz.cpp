// Feeds arbitrary bytes to the history graph's reader as the nodes of `lorimet.graph` (after a
// header of its kind, so that the records are reached), with no index: opening makes the index
// again from them. Every node is read and looked up by its id, and an id no node has too.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/persist/graph.hpp"

namespace fs = std::filesystem;
namespace graph = lorimet::persist::graph;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path dir = (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) /
                              ("lorimet-graph-fuzz-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string file(graph::kMagic);
  file.append("\x01\0\0\0\x34\0\0\0", 8);
  file.append(16, '\0');
  file.append(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(dir / graph::kFileName, std::ios::binary);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
  }
  const auto count = static_cast<graph::Number>(size / graph::kNodeBytes);
  auto g = graph::GraphFile::open(dir, count);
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
