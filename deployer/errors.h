#pragma once
// Errors are values. One type serves for the three kinds the program meets:
// a cliError carries a machine-readable code, an httpError carries the status
// of an unexpected service reply, and a plain error (a platform or transport
// failure) carries neither. Any of them may wrap a cause, so that codeOf and
// the status checks see through context added on the way up.
#include <memory>
#include <string>

#include <tl/expected.hpp>

namespace vt {

struct Error {
  std::string code;  ///< lower_snake_case code of a cliError; empty otherwise
  int status = 0;    ///< HTTP status of an httpError; 0 otherwise
  std::string msg;   ///< the error's text
  std::shared_ptr<const Error> cause;

  const std::string& text() const { return msg; }
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

/// A cliError with `code` and the message `msg`.
[[nodiscard]] Error errf(std::string code, std::string msg);
/// An error with neither code nor status.
[[nodiscard]] Error plainError(std::string msg);
/// An httpError: the service answered with an unexpected status.
[[nodiscard]] Error httpError(int status, std::string msg);
/// An error whose text is `prefix` followed by the cause's text and which
/// wraps the cause.
[[nodiscard]] Error wrapError(std::string prefix, Error cause);

/// The code of the first cliError in the chain, else "deploy_failed".
[[nodiscard]] std::string codeOf(const Error& err);
/// The status of the first httpError in the chain, or 0 when there is none.
[[nodiscard]] int httpStatusOf(const Error& err);

inline tl::unexpected<Error> failed(Error e) { return tl::unexpected<Error>(std::move(e)); }

}  // namespace vt
