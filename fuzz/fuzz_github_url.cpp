// The GitHub Actions token request URL: its query is re-encoded with the
// audience set, and the rest of the URL must come through unchanged.
#include <cstdint>
#include <cstdlib>

#include "deployer/oidc.h"
#include "platform/url.h"
#include "fake_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string requestURL(reinterpret_cast<const char*>(data), size);
  vt::fuzz::FakeClient client;
  client.body = R"({"value":"t"})";
  const vt::Getenv env = [&requestURL](const std::string& name) {
    if (name == "ACTIONS_ID_TOKEN_REQUEST_URL") return requestURL;
    if (name == "ACTIONS_ID_TOKEN_REQUEST_TOKEN") return std::string("credential");
    return std::string();
  };
  auto t = vt::githubToken(client, env, "https://deploy.example:8443");
  if (!t) return 0;
  auto sent = vt::url::parse(client.last.url);
  if (!sent) std::abort();
  // Exactly one audience, the one asked for.
  size_t audiences = 0;
  for (const auto& [name, value] : vt::url::parseQuery(sent->rawQuery)) {
    if (name == "audience") {
      ++audiences;
      if (value != "https://deploy.example:8443") std::abort();
    }
  }
  if (audiences != 1) std::abort();
  return 0;
}
