// Every reply reader, fed a fuzzed status and body: release, status,
// publish, apps, create app, delete, apiError, the token exchange and the
// GitHub token reply. The first byte picks the status.
#include <cstdint>
#include <cstdlib>

#include "deployer/client.h"
#include "deployer/oidc.h"
#include "fake_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const int kStatuses[] = {200, 201, 204, 400, 403, 404, 409, 429, 500, 503};
  vt::fuzz::FakeClient client;
  client.status = kStatuses[data[0] % std::size(kStatuses)];
  client.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);

  const vt::api a = vt::api(client, "https://deploy.example/v1/releases", "token", vt::PollPolicy{}).forApp("app");
  (void)a.createRelease(vt::tagList{});
  (void)a.getReleaseStatus("rel");
  (void)a.publish("rel");
  (void)a.listApps();
  (void)a.createApp("/p", "p");
  (void)a.ensureApp("/p", "p", true);
  (void)a.deleteApp("/p");
  const vt::Error e = vt::apiError("label", vt::http::Response{client.status, client.body});
  if (e.status != client.status) std::abort();

  auto ex = vt::exchange(client, "https://deploy.example/v1/oidc/token", "oidc", vt::siteTarget{});
  if (ex && ex->empty()) std::abort();  // success always gives a token
  if (!ex && ex.error().text().find("oidc") != std::string::npos &&
      client.body.find("oidc") == std::string::npos)
    std::abort();  // the OIDC token must never appear in an error of ours
  const vt::Getenv gh = [](const std::string& name) {
    if (name == "ACTIONS_ID_TOKEN_REQUEST_URL") return std::string("https://token.example/t?x=1");
    if (name == "ACTIONS_ID_TOKEN_REQUEST_TOKEN") return std::string("credential");
    return std::string();
  };
  (void)vt::githubToken(client, gh, "https://deploy.example");
  return 0;
}
