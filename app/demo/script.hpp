#pragma once
// The demo's script: what the two fake clients do, chapter by chapter, on the private daemon.
#include <expected>
#include <filesystem>
#include <string>

#include "app/demo/demo.hpp"
#include "app/demo/interrupt.hpp"
#include "app/persist/lock.hpp"
#include "app/style/style.hpp"

namespace lorimet::demo {

// What the script is played with.
struct Stage {
  persist::lock::Endpoint endpoint;
  std::filesystem::path repo;   // the clients' root
  std::filesystem::path login;  // repo/src/auth/login.rs
  std::string first, second;    // the two display names
};

// The script: success, or the first failure's text. After a trigger it stops where it stands
// (the script's result then does not matter).
[[nodiscard]]
std::expected<void, std::string> play(const Writer& out, const Options& options,
                                      const style::Style& style, const Stage& stage,
                                      Interrupt& interrupt);

}  // namespace lorimet::demo
