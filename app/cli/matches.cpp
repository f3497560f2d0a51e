/*
 * Holds each argument's values in a flat vector searched linearly by id, plus an owned subcommand
 * result. The matcher fills it through entry and set_subcommand. take and take_subcommand remove
 * what they return, so taking an id twice yields an empty list.
 */
#include "app/cli/matches.hpp"

namespace lorimet::cli {

const ArgValues* Matches::get(std::string_view id) const {
  for (const auto& a : args_) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

ArgValues* Matches::get_mut(std::string_view id) {
  for (auto& a : args_) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

bool Matches::given(std::string_view id) const {
  const auto* a = get(id);
  return a && a->given;
}

std::vector<Value> Matches::take(std::string_view id) {
  for (auto it = args_.begin(); it != args_.end(); ++it) {
    if (it->id == id) {
      auto values = std::move(it->values);
      args_.erase(it);
      return values;
    }
  }
  return {};
}

std::optional<std::pair<std::string, Matches>> Matches::take_subcommand() {
  if (!sub_) return std::nullopt;
  std::pair<std::string, Matches> out{std::move(sub_->first), std::move(*sub_->second)};
  sub_.reset();
  return out;
}

// Reuses the id's existing entry so repeated values collect in one list; a new entry starts with
// no values and given false.
ArgValues& Matches::entry(std::string_view id) {
  if (auto* a = get_mut(id)) return *a;
  args_.push_back(ArgValues{std::string(id), {}, false});
  return args_.back();
}

void Matches::set_subcommand(std::string name, Matches m) {
  sub_.emplace(std::move(name), std::make_unique<Matches>(std::move(m)));
}

}  // namespace lorimet::cli
