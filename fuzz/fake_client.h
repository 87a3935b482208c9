#pragma once
// An HTTP client that answers every request from memory, so the reply
// readers can be fuzzed without a network. It also keeps the last request.
#include <string>

#include "deployer/platform/http.h"

namespace vt::fuzz {

class FakeClient final : public http::Client {
 public:
  int status = 200;
  std::string body;
  http::Request last;

  Result<http::Response> send(const http::Request& req) override {
    last = req;
    std::string kept = body;
    if (req.readLimit && req.readLimit(status) < kept.size()) kept.resize(req.readLimit(status));
    return http::Response{status, std::move(kept)};
  }
};

/// Splits fuzz input at `sep` into at most `max` parts.
inline std::vector<std::string> split(std::string_view data, char sep, size_t max = 64) {
  std::vector<std::string> out;
  while (out.size() + 1 < max) {
    const auto at = data.find(sep);
    if (at == std::string_view::npos) break;
    out.emplace_back(data.substr(0, at));
    data.remove_prefix(at + 1);
  }
  out.emplace_back(data);
  return out;
}

}  // namespace vt::fuzz
