/*
 * Answers every data route, whatever its name, context or query, with a 503 error and one fixed
 * message.
 */
#include "app/brain/data.hpp"

namespace lorimet::brain {

std::expected<Answer, Error> handle(std::string_view, const Context&, const Query&) {
  return std::unexpected(Error{503, "the Brain is not built yet"});
}

}  // namespace lorimet::brain
