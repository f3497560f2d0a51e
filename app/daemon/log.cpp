#include "app/daemon/log.hpp"

#include <new>

#include <fmt/format.h>

#include "support/stderr.hpp"

namespace lorimet::daemon {

void log_line(std::string_view text) { support::stderr_lock::write(fmt::format("lorimet: {}\n", text)); }

std::string exception_text(const std::exception_ptr& e) {
  if (!e) return "no exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "an exception that says nothing";
  }
}

}  // namespace lorimet::daemon
