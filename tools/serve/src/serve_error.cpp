/*
 * Gives each error its message, its debug text and its two protocol codes by visiting the
 * alternative it holds. The visitors that pick a name or a code have one lambda for each
 * alternative and no catch-all, so a new alternative needs an entry in all three.
 */
#include "serve_error.hpp"

#include <fmt/format.h>

namespace zor::serve {

// The explicit reference return type avoids returning a copy that would be gone at once; the
// reference lives as long as this error.
const std::string& ServeError::message() const {
  return visit([](const auto& alternative) -> const std::string& { return alternative.message; });
}

std::string ServeError::debug() const {
  const char* name =
      visit([](const BadRequest&) { return "BadRequest"; }, [](const NotFound&) { return "NotFound"; },
            [](const TooLarge&) { return "TooLarge"; }, [](const Unavailable&) { return "Unavailable"; },
            [](const DeadlineExceeded&) { return "DeadlineExceeded"; }, [](const Internal&) { return "Internal"; });
  // {:?} quotes and escapes the message, so a line break in it shows as \n.
  return fmt::format("{}({:?})", name, message());
}

int ServeError::http_status() const {
  return visit([](const BadRequest&) { return 400; }, [](const NotFound&) { return 404; },
               [](const TooLarge&) { return 413; }, [](const Unavailable&) { return 503; },
               [](const DeadlineExceeded&) { return 504; }, [](const Internal&) { return 500; });
}

int ServeError::grpc_code() const {
  return visit([](const BadRequest&) { return 3; }, [](const NotFound&) { return 5; },
               [](const TooLarge&) { return 8; }, [](const Unavailable&) { return 14; },
               [](const DeadlineExceeded&) { return 4; }, [](const Internal&) { return 13; });
}

}  // namespace zor::serve
