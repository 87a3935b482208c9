#pragma once
// An HTTP client that answers every request from memory, so the reply
// readers can be fuzzed without a network. It also keeps the last request.
#include <string>

#include "deployer/http.h"

namespace vt::fuzz {

class FakeClient final : public http::Client {
 public:
  int status = 200;
  std::string body;
  http::Request last;

  Result<http::Response> send(const http::Request& req) override {
    last = req;
    // Fed in small pieces, as a network would deliver it.
    http::BodyReader reader(req.read ? req.read(status) : http::ReadRule{});
    for (std::string_view rest = body; !rest.empty() && reader.take(rest.substr(0, 7));)
      rest.remove_prefix(std::min<size_t>(7, rest.size()));
    return http::Response{status, std::move(reader.body()), reader.cut()};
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
