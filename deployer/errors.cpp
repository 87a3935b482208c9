#include "deployer/errors.h"

namespace vt {

Error errf(std::string code, std::string msg) {
  Error e;
  e.code = std::move(code);
  e.msg = std::move(msg);
  return e;
}

Error plainError(std::string msg) {
  Error e;
  e.msg = std::move(msg);
  return e;
}

Error httpError(int status, std::string msg) {
  Error e;
  e.status = status;
  e.msg = std::move(msg);
  return e;
}

Error wrapError(std::string prefix, Error cause) {
  Error e;
  e.msg = std::move(prefix) + cause.msg;
  e.cause = std::make_shared<const Error>(std::move(cause));
  return e;
}

std::string codeOf(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause.get())
    if (!e->code.empty()) return e->code;
  return "deploy_failed";
}

int httpStatusOf(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause.get())
    if (e->status != 0) return e->status;
  return 0;
}

}  // namespace vt
