/*
 * Turns a stored exception into text by rethrowing it and catching by kind; an allocation failure
 * gets a fixed text without the prefix.
 */
#include "support/exception_text.hpp"

#include <new>

namespace lorimet::support {

std::string exception_text(const std::exception_ptr& e, std::string_view prefix,
                           std::string_view unknown) {
  if (!e) return "no exception";
  std::string out(prefix);
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& ex) {
    out += ex.what();
  } catch (...) {
    out += unknown;
  }
  return out;
}

}  // namespace lorimet::support
