// Feeds arbitrary bytes to the snapshot reader. Each run also fixes up the magic and the
// checksum, with the version the first byte chooses (1 to 5), so that every version's parser
// behind them is reached, not only the checksum check.
#include <cstdint>
#include <string>

#include "app/persist/snapshot.hpp"
#include "support/blake3.hpp"

namespace snapshot = lorimet::persist::snapshot;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  (void)snapshot::parse(bytes, "fuzz.snapshot");
  if (bytes.size() >= 16) {
    std::string body = "LORISNAP";
    body.push_back(static_cast<char>(1 + static_cast<unsigned char>(bytes[0]) % 5));
    body.append("\0\0\0", 3);
    body.append(bytes, 8, bytes.size() - 16);
    auto d = lorimet::support::blake3(body);
    body.append(reinterpret_cast<const char*>(d.data()), 8);
    (void)snapshot::parse(body, "fuzz.snapshot");
  }
  return 0;
}
