#pragma once
// Errors are values. One type serves every kind a program meets: it may
// carry a machine-readable code, the HTTP status of an unexpected reply and
// a cause it wraps, so that checks further up see through context added on
// the way. What the codes and statuses mean is the program's own business.
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace vt {

struct Error {
  std::string code;  ///< lower_snake_case code of a cliError; empty otherwise
  int status = 0;    ///< HTTP status of an httpError; 0 otherwise
  /// The exit code a program ends with for this error where the place that
  /// made it knows better than its code does; 0 leaves it to the code.
  int exit = 0;
  std::string msg;   ///< the error's text
  std::shared_ptr<const Error> cause;

  const std::string& text() const { return msg; }
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

/// An error with neither code nor status.
[[nodiscard]] Error plainError(std::string msg);
/// An error whose text is `prefix` followed by the cause's text and which
/// wraps the cause.
[[nodiscard]] Error wrapError(std::string prefix, Error cause);

/// A message of several lines, as error lines show them: every line after
/// the first starts below the first one's text, after "\n" and nine spaces.
/// Empty lines are left out, so a line that may not apply can be passed as
/// "".
[[nodiscard]] std::string messageLines(std::initializer_list<std::string_view> lines);

inline tl::unexpected<Error> failed(Error e) { return tl::unexpected<Error>(std::move(e)); }

}  // namespace vt
