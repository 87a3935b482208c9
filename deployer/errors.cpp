/*
 * Builds errors and reads them back along their chain of causes, outermost first; an empty code or
 * a zero exit or status counts as unset and defers to the next cause.
 */
#include "deployer/errors.h"

namespace vt {

Error errf(std::string_view code, std::string msg) {
  Error e;
  e.code = std::string(code);
  e.msg = std::move(msg);
  return e;
}

Error httpError(int status, std::string msg) {
  Error e;
  e.status = status;
  e.msg = std::move(msg);
  return e;
}

Error configFailure(Error err) {
  err.exit = kExitConfig;
  return err;
}

std::string codeOf(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause.get())
    if (!e->code.empty()) return e->code;
  return std::string(code::kDeployFailed);
}

int exitCodeFor(const Error& err) {
  // An exit set on a deeper cause still wins over an outer error's code; configFailure relies on
  // this.
  for (const Error* e = &err; e != nullptr; e = e->cause.get())
    if (e->exit != 0) return e->exit;
  const std::string c = codeOf(err);
  return c == code::kExchangeFailed || c == code::kDeployFailed ? kExitFailed : kExitConfig;
}

int httpStatusOf(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause.get())
    if (e->status != 0) return e->status;
  return 0;
}

}  // namespace vt
