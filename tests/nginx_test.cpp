// vt-deploy through Debian's nginx: the redirects, HTTP/2 and reverse proxy
// a user's infrastructure puts in front of the service, as a real server
// sends them (an HTML page in the body of every 301, 302, 307 and 308).
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "build_info.h"
#include "support/nginx.h"
#include "support/process.h"
#include "support/run.h"
#include "support/secrets.h"
#include "support/smalldisk.h"

namespace vt {
namespace {

using testing::DevService;
using testing::Env;

const std::string kSite = VT_EXAMPLE_SITE;

// One line of the access log, in the fields its format writes.
struct Logged {
  std::string port, host, protocol, method, uri, status;
  explicit Logged(const std::string& line) {
    std::istringstream in(line);
    in >> port >> host >> protocol >> method >> uri >> status;
  }
};

// Whether the access log has a request of `method` answered with `status`
// (any status when empty).
bool hasRequest(const std::vector<std::string>& lines, const std::string& method, const std::string& status) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    const Logged l(line);
    return l.method == method && (status.empty() || l.status == status);
  });
}

// nginx in front of the stand-in. On `front` (HTTP/2 or HTTP/1.1 only) the
// host localhost only redirects: to its subdomain api.localhost (same
// port), to itself (a relative Location), and to another port (`other`).
// api.localhost and `other` pass requests on to the stand-in on `service`.
std::string frontConfig(int front, int other, int service, bool http2) {
  const auto& pki = testing::TestPKI::get();
  const std::string f = std::to_string(front), listen = "127.0.0.1:" + f + " ssl" + (http2 ? " http2" : "");
  const std::string api = "https://api.localhost:" + f;
  const std::string tls = "    ssl_certificate " + pki.certFile + ";\n    ssl_certificate_key " + pki.keyFile + ";\n";
  const std::string upstream =
      "    client_max_body_size 0;\n"
      "    location / {\n"
      "      proxy_pass http://127.0.0.1:" + std::to_string(service) + ";\n"
      "      proxy_http_version 1.1;\n"
      "      proxy_request_buffering off;\n"
      "      proxy_set_header Host $host:$server_port;\n"
      "    }\n";
  return "  server {\n    listen " + listen + ";\n    server_name localhost;\n" + tls +
         // Create a release and check its status: 307 for the POST, 301 for the GETs.
         "    location /v1/releases {\n      if ($request_method = GET) { return 301 " + api + "$request_uri; }\n"
         "      return 307 " + api + "$request_uri;\n    }\n"
         // The upload goes to another port of the same host.
         "    location /v1/uploads/ { return 308 https://localhost:" + std::to_string(other) + "$request_uri; }\n"
         // Publishing takes two hops: the same host with a relative Location, then the subdomain.
         "    location = /v1/publish { absolute_redirect off; return 308 /v1/publish-now; }\n"
         "    location = /v1/publish-now { return 308 " + api + "/v1/publish; }\n"
         "    location /v1/apps {\n      if ($request_method = GET) { return 302 " + api + "$request_uri; }\n"
         "      return 308 " + api + "$request_uri;\n    }\n"
         "    location = /v1/oidc/token { return 307 " + api + "$request_uri; }\n"
         // The GitHub Actions token service, redirected to a fixed reply.
         "    location = /actions/token { absolute_redirect off; return 302 /actions/issued$is_args$args; }\n"
         "    location = /actions/issued {\n"
         "      if ($http_authorization != \"Bearer gh-request-credential\") { return 401; }\n"
         "      if ($arg_audience = \"\") { return 400; }\n"
         "      default_type application/json;\n"
         "      return 200 '{\"count\":1,\"value\":\"gh.oidc-job.token\"}';\n    }\n"
         "    location /s/ { return 301 " + api + "$request_uri; }\n"
         "  }\n"
         "  server {\n    listen " + listen + ";\n    server_name api.localhost;\n" + tls + upstream + "  }\n"
         "  server {\n    listen 127.0.0.1:" + std::to_string(other) + " ssl" + (http2 ? " http2" : "") + ";\n" + tls +
         upstream + "  }\n";
}

// A request's path with release and app ids shown as "*".
std::string shape(const std::string& uri) {
  std::string out;
  for (size_t at = 0; at < uri.size();) {
    const size_t slash = std::min(uri.find('/', at), uri.size());
    const std::string seg = uri.substr(at, slash - at);
    out += seg.rfind("rel_", 0) == 0 || seg.rfind("app_", 0) == 0 ? "*" : seg;
    if (slash < uri.size()) out += '/';
    at = slash + 1;
  }
  return out;
}

testing::ProcResult deploy(const std::vector<std::string>& args, const Env& env) {
  return testing::runProcess(testing::vtDeployBin(), args, env);
}

// A whole deploy with a stored token, and a preview's whole life as a
// GitHub Actions job (token request, exchange, apps listed, created and
// deleted), every call redirected by nginx on its way to the stand-in, over
// HTTP/2 and over HTTP/1.1.
TEST(Nginx, DeploysThroughRealRedirects) {
  const auto& pki = testing::TestPKI::get();
  for (bool http2 : {true, false}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    const int front = testing::freePort(), other = testing::freePort();
    const std::string origin = "https://localhost:" + std::to_string(front);
    testing::DevServiceOptions behindNginx;
    behindNginx.extraArgs = {"--public-url", origin};
    DevService svc(behindNginx);
    testing::Nginx nginx(frontConfig(front, other, svc.port(), http2), {front, other});
    const std::string endpoint = origin + "/v1/releases";

    const std::string token = svc.token("demo.local", "", endpoint);
    auto stored = deploy({"--yes", "--json", kSite}, {{"VANTREEL_TOKEN", token}, {"SSL_CERT_FILE", pki.caFile}});
    ASSERT_EQ(stored.code, 0) << stored.err << nginx.errorLog();
    const auto result = nlohmann::json::parse(stored.out);
    EXPECT_EQ(result["url"], origin + "/s/demo.local/");
    EXPECT_EQ(result["endpoint"], endpoint);

    // The published page, fetched through the front as a visitor would.
    auto client = testing::curlClient({{"SSL_CERT_FILE", pki.caFile}});
    auto page = client->send(*http::newRequest("GET", result["url"]));
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, testing::readFile(kSite + "/index.html"));

    const Env github = {{"ACTIONS_ID_TOKEN_REQUEST_URL", origin + "/actions/token?api-version=2.0"},
                        {"ACTIONS_ID_TOKEN_REQUEST_TOKEN", "gh-request-credential"},
                        {"VANTREEL_URL", endpoint},
                        {"SSL_CERT_FILE", pki.caFile}};
    const std::string site = "https://www.example.com/preview/pr-7";
    auto preview = deploy({"--yes", "--create-app", "--site-url", site, kSite}, github);
    ASSERT_EQ(preview.code, 0) << preview.err << nginx.errorLog();
    EXPECT_NE(preview.out.find("is live at " + origin + "/s/www.example.com/preview/pr-7/\n"), std::string::npos)
        << preview.out;
    auto teardown = deploy({"--json", "--delete-app", "--site-url", site}, github);
    ASSERT_EQ(teardown.code, 0) << teardown.err;
    EXPECT_EQ(teardown.out, "{\"path\":\"/preview/pr-7\",\"deleted\":true,\"endpoint\":\"" + endpoint +
                                "\",\"version\":\"" + kVersion + "\"}\n");
    for (const auto* r : {&stored, &preview, &teardown})
      testing::expectNoSecrets(r->out, r->err, {token, "gh.oidc-job.token"}, github);

    // What nginx saw: every kind of redirect, each followed.
    // Requests that carry a body go over HTTP/1.1, where a front's early
    // answer is read and a large body waits for its go-ahead.
    std::set<std::string> statuses, protocols, withBody, followed;
    // The teardown's last hop is the last request.
    for (const std::string& line : nginx.logWhen([](const auto& lines) { return hasRequest(lines, "DELETE", "204"); })) {
      const Logged l(line);
      statuses.insert(l.status);
      (l.method == "POST" || l.method == "PUT" ? withBody : protocols).insert(l.protocol);
      if (l.host == "api.localhost" || l.port == std::to_string(other)) followed.insert(l.method + " " + shape(l.uri));
    }
    EXPECT_EQ(protocols, (std::set<std::string>{http2 ? "HTTP/2.0" : "HTTP/1.1"}));
    EXPECT_EQ(withBody, (std::set<std::string>{"HTTP/1.1"}));
    for (const char* status : {"301", "302", "307", "308", "200", "201", "204"})
      EXPECT_TRUE(statuses.count(status)) << status;
    EXPECT_EQ(followed, (std::set<std::string>{"POST /v1/releases", "PUT /v1/uploads/*", "GET /v1/releases/*",
                                               "POST /v1/publish", "GET /v1/apps", "POST /v1/apps", "DELETE /v1/apps/*",
                                               "POST /v1/oidc/token", "GET /s/demo.local/"}));
  }
}

// An upload the stand-in cannot keep (its disk has not the room) is
// refused after it has read the body, so nginx, streaming the body to it
// as it comes, hears the refusal and passes it on: vt-deploy says 507 and
// what it means, over HTTP/2 and HTTP/1.1, never nginx's 502 for a server
// that closed without an answer.
TEST(Nginx, PassesOnTheServicesOwnRefusalOfAnUploadItCannotKeep) {
  testing::SmallDisk disk("24m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why();
  const auto& pki = testing::TestPKI::get();
  testing::TempDir site;
  site.write("index.html", "<p>full</p>");
  site.write("noise.bin", testing::randomBytes(3u << 20, 5));
  for (bool http2 : {true, false}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    const int front = testing::freePort(), other = testing::freePort();
    // Straight through nginx's reverse proxy (its redirects are the test above).
    const std::string origin = "https://api.localhost:" + std::to_string(front);
    testing::DevServiceOptions behindNginx;
    behindNginx.extraArgs = {"--public-url", origin};
    behindNginx.dataParent = disk.str();
    behindNginx.dataName = http2 ? "svc2" : "svc1";
    DevService svc(behindNginx);
    testing::Nginx nginx(frontConfig(front, other, svc.port(), http2), {front, other});
    const std::string endpoint = origin + "/v1/releases";
    const Env env = {{"VANTREEL_TOKEN", svc.token("full.local", "", endpoint)}, {"SSL_CERT_FILE", pki.caFile}};
    disk.fillLeaving(size_t{2} << 20);

    auto r = deploy({"--yes", site.str()}, env);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("\nerror: upload failed: HTTP 507\n"), std::string::npos) << r.err << nginx.errorLog();
    EXPECT_NE(r.err.find("not enough disk space to keep the upload"), std::string::npos) << r.err;
    bool refusedPut = false;
    for (const std::string& line : nginx.logWhen([](const auto& lines) { return hasRequest(lines, "PUT", ""); })) {
      const Logged l(line);
      if (l.method == "PUT") {
        EXPECT_EQ(l.status, "507") << line;
        refusedPut = true;
      }
    }
    EXPECT_TRUE(refusedPut) << "nginx passed no upload on";
    disk.makeRoom();
  }
}

}  // namespace
}  // namespace vt
