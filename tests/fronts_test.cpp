// vt-deploy through the fronts users put before services and storage, from
// Debian: Apache httpd (mod_proxy, mod_ssl, mod_http2; HTTP/2 and
// HTTP/1.1), HAProxy (both), lighttpd and Caddy, each started on loopback
// with the test's own CA. Every call of a deploy, a preview's creation and
// its deletion is redirected once with the front's own 301, 302, 307 or
// 308 (the upload and the token exchange too); the front refuses an upload
// over its body limit with 413 before it reads the body; and a dead backend
// is its 502 or 503. nginx has a test of its own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "build_info.h"
#include "support/front.h"
#include "support/process.h"
#include "support/run.h"

namespace vt {
namespace {

using testing::Env;
using testing::Front;

const std::string kSite = VT_EXAMPLE_SITE;
// Uploads over this are refused by the fronts before they read them.
constexpr size_t kBodyLimit = 8 << 10;

// The ports of one front: the port it serves on (localhost redirects,
// api.localhost passes on to the stand-in, dead.localhost to nothing), and
// those it passes on to.
struct Ports {
  int front, service, dead;
  std::string origin() const { return "https://localhost:" + std::to_string(front); }
  std::string api() const { return "https://api.localhost:" + std::to_string(front); }
};

// How each front is started, and the statuses its access log shows.
struct FrontKind {
  const char* name;  ///< as a test name has it
  bool http2;
  std::function<std::unique_ptr<Front>(const Ports&)> start;
  std::function<std::set<int>(const Front&)> statuses;
};

void PrintTo(const FrontKind& f, std::ostream* os) { *os << f.name; }

std::set<int> statusesMatching(const std::string& log, const std::regex& status) {
  std::set<int> out;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), status); it != std::sregex_iterator(); ++it)
    out.insert(std::stoi((*it)[1].str()));
  return out;
}

std::string pem(const std::string& path) { return testing::readFile(path); }

std::unique_ptr<Front> apache(const Ports& p, bool http2) {
  const auto& pki = testing::TestPKI::get();
  const std::string port = std::to_string(p.front), api = p.api();
  const char* mods[] = {"mpm_event", "authz_core", "alias", "rewrite", "ssl", "http2", "proxy", "proxy_http"};
  std::string conf = "ServerRoot {dir}\nPidFile {dir}/apache.pid\nErrorLog {dir}/error.log\nServerName localhost\n";
  for (const char* m : mods) conf += std::string("LoadModule ") + m + "_module /usr/lib/apache2/modules/mod_" + m + ".so\n";
  conf += "User nobody\nGroup nogroup\nListen 127.0.0.1:" + port + "\n" +
          "Protocols " + (http2 ? "h2 " : "") + "http/1.1\n" +
          "LogFormat \"%m %U %>s\" hops\nCustomLog {dir}/access.log hops\n" +
          "SSLCertificateFile " + pki.certFile + "\nSSLCertificateKeyFile " + pki.keyFile + "\n" +
          "<VirtualHost *:" + port + ">\n  ServerName localhost\n  SSLEngine on\n" +
          "  RedirectMatch 307 ^/v1/releases$ " + api + "/v1/releases\n" +
          "  RedirectMatch 301 ^/v1/releases/(.+)$ " + api + "/v1/releases/$1\n" +
          "  RedirectMatch 308 ^/v1/uploads/(.+)$ " + api + "/v1/uploads/$1\n" +
          "  RedirectMatch 308 ^/v1/publish$ " + api + "/v1/publish\n" +
          "  RedirectMatch 307 ^/v1/apps(.*)$ " + api + "/v1/apps$1\n" +
          "  RedirectMatch 307 ^/v1/oidc/token$ " + api + "/v1/oidc/token\n" +
          "  RedirectMatch 302 ^/s/(.*)$ " + api + "/s/$1\n</VirtualHost>\n" +
          "<VirtualHost *:" + port + ">\n  ServerName api.localhost\n  SSLEngine on\n  RewriteEngine On\n" +
          "  RewriteCond expr \"%{HTTP:Content-Length} -gt " + std::to_string(kBodyLimit) + "\"\n  RewriteRule ^ - [R=413]\n" +
          "  ProxyPass / http://127.0.0.1:" + std::to_string(p.service) + "/\n  ProxyPreserveHost On\n</VirtualHost>\n" +
          "<VirtualHost *:" + port + ">\n  ServerName dead.localhost\n  SSLEngine on\n" +
          "  ProxyPass / http://127.0.0.1:" + std::to_string(p.dead) + "/\n</VirtualHost>\n";
  return std::make_unique<Front>(Front::Setup{"apache2", {"-X", "-f", "{dir}/apache.conf"}, {p.front}, SIGTERM},
                                 std::vector<std::pair<std::string, std::string>>{{"apache.conf", conf}});
}

std::unique_ptr<Front> haproxy(const Ports& p, bool http2) {
  const auto& pki = testing::TestPKI::get();
  const std::string api = p.api();
  auto redirect = [&api](int code, const std::string& acl) {
    return "  http-request redirect prefix " + api + " code " + std::to_string(code) + " if front " + acl + "\n";
  };
  const std::string conf =
      "global\n  log stdout format raw local0\ndefaults\n  mode http\n  log global\n"
      "  log-format \"%HM %HP %ST\"\n  timeout connect 2s\n  timeout client 30s\n  timeout server 30s\n"
      "frontend fe\n  bind 127.0.0.1:" + std::to_string(p.front) + " ssl crt {dir}/server.pem alpn " +
      (http2 ? "h2,http/1.1" : "http/1.1") + "\n"
      "  acl front hdr(host),field(1,:) -i localhost\n"
      "  acl api hdr(host),field(1,:) -i api.localhost\n"
      "  acl dead hdr(host),field(1,:) -i dead.localhost\n"
      "  http-request deny deny_status 413 if api { req.hdr_val(content-length) gt " + std::to_string(kBodyLimit) + " }\n" +
      redirect(307, "{ path /v1/releases }") + redirect(301, "{ path_beg /v1/releases/ }") +
      redirect(308, "{ path_beg /v1/uploads/ }") + redirect(308, "{ path /v1/publish }") +
      redirect(307, "{ path_beg /v1/apps }") + redirect(307, "{ path /v1/oidc/token }") + redirect(302, "{ path_beg /s/ }") +
      "  use_backend nothing if dead\n  default_backend service\n"
      "backend service\n  server s 127.0.0.1:" + std::to_string(p.service) + "\n"
      "backend nothing\n  server d 127.0.0.1:" + std::to_string(p.dead) + "\n";
  return std::make_unique<Front>(
      Front::Setup{"haproxy", {"-db", "-f", "{dir}/haproxy.cfg"}, {p.front}, SIGTERM, "access.log"},
      std::vector<std::pair<std::string, std::string>>{{"haproxy.cfg", conf},
                                                       {"server.pem", pem(pki.certFile) + pem(pki.keyFile)}});
}

std::unique_ptr<Front> lighttpd(const Ports& p) {
  const auto& pki = testing::TestPKI::get();
  const std::string api = p.api();
  auto redirect = [&api](int code, const std::string& from, const std::string& to) {
    return "  $HTTP[\"url\"] =~ \"" + from + "\" {\n    url.redirect = ( \"" + from + "\" => \"" + api + to +
           "\" )\n    url.redirect-code = " + std::to_string(code) + "\n  }\n";
  };
  const std::string conf =
      "server.document-root = \"{dir}\"\nserver.bind = \"127.0.0.1\"\nserver.port = " + std::to_string(p.front) +
      "\nserver.modules = ( \"mod_openssl\", \"mod_redirect\", \"mod_proxy\", \"mod_accesslog\" )\n"
      "server.errorlog = \"{dir}/error.log\"\naccesslog.filename = \"{dir}/access.log\"\n"
      "accesslog.format = \"%m %U %s\"\nssl.engine = \"enable\"\nssl.pemfile = \"" + pki.certFile +
      "\"\nssl.privkey = \"" + pki.keyFile + "\"\n"
      "$HTTP[\"host\"] =~ \"^localhost(:|$)\" {\n" +
      redirect(307, "^/v1/releases([?].*)?$", "/v1/releases$1") + redirect(301, "^/v1/releases/(.+)$", "/v1/releases/$1") +
      redirect(308, "^/v1/uploads/(.+)$", "/v1/uploads/$1") + redirect(308, "^/v1/publish$", "/v1/publish") +
      redirect(307, "^/v1/apps(.*)$", "/v1/apps$1") + redirect(307, "^/v1/oidc/token$", "/v1/oidc/token") +
      redirect(302, "^/s/(.*)$", "/s/$1") + "}\n"
      "$HTTP[\"host\"] =~ \"^api[.]localhost(:|$)\" {\n  server.max-request-size = " + std::to_string(kBodyLimit / 1024) +
      "\n  proxy.server = ( \"\" => (( \"host\" => \"127.0.0.1\", \"port\" => " + std::to_string(p.service) + " )) )\n}\n"
      "$HTTP[\"host\"] =~ \"^dead[.]localhost(:|$)\" {\n"
      "  proxy.server = ( \"\" => (( \"host\" => \"127.0.0.1\", \"port\" => " + std::to_string(p.dead) + " )) )\n}\n";
  return std::make_unique<Front>(Front::Setup{"lighttpd", {"-D", "-f", "{dir}/lighttpd.conf"}, {p.front}, SIGTERM},
                                 std::vector<std::pair<std::string, std::string>>{{"lighttpd.conf", conf}});
}

std::unique_ptr<Front> caddy(const Ports& p) {
  const auto& pki = testing::TestPKI::get();
  const std::string port = std::to_string(p.front), api = p.api();
  const std::string tls = "  bind 127.0.0.1\n  tls " + pki.certFile + " " + pki.keyFile +
                          "\n  log {\n    output file {dir}/access.log\n  }\n";
  const std::string conf =
      "{\n  admin off\n  auto_https off\n  storage file_system {dir}/storage\n  servers {\n    protocols h1 h2\n  }\n}\n"
      "https://localhost:" + port + " {\n" + tls +
      "  redir /v1/releases " + api + "{uri} 307\n  redir /v1/releases/* " + api + "{uri} 301\n"
      "  redir /v1/uploads/* " + api + "{uri} 308\n  redir /v1/publish " + api + "{uri} 308\n"
      "  redir /v1/apps* " + api + "{uri} 307\n  redir /v1/oidc/token " + api + "{uri} 307\n"
      "  redir /s/* " + api + "{uri} 302\n}\n"
      "https://api.localhost:" + port + " {\n" + tls +
      "  @large expression {header.Content-Length} != \"\" && int({header.Content-Length}) > " + std::to_string(kBodyLimit) + "\n"
      "  respond @large 413\n  reverse_proxy 127.0.0.1:" + std::to_string(p.service) + "\n}\n"
      "https://dead.localhost:" + port + " {\n" + tls + "  reverse_proxy 127.0.0.1:" + std::to_string(p.dead) + "\n}\n";
  return std::make_unique<Front>(
      Front::Setup{"caddy", {"run", "--adapter", "caddyfile", "--config", "{dir}/Caddyfile"}, {p.front}, SIGTERM,
                   "output.log", {"HOME={dir}", "XDG_DATA_HOME={dir}/data", "XDG_CONFIG_HOME={dir}/config"}},
      std::vector<std::pair<std::string, std::string>>{{"Caddyfile", conf}});
}

const std::regex kLineEndStatus(" ([1-5][0-9][0-9])\\n");

std::vector<FrontKind> fronts() {
  auto fromAccessLog = [](const Front& f) { return statusesMatching(f.file("access.log"), kLineEndStatus); };
  return {
      {"ApacheHttp2", true, [](const Ports& p) { return apache(p, true); }, fromAccessLog},
      {"ApacheHttp1", false, [](const Ports& p) { return apache(p, false); }, fromAccessLog},
      {"HAProxyHttp2", true, [](const Ports& p) { return haproxy(p, true); }, fromAccessLog},
      {"HAProxyHttp1", false, [](const Ports& p) { return haproxy(p, false); }, fromAccessLog},
      {"Lighttpd", true, [](const Ports& p) { return lighttpd(p); }, fromAccessLog},
      {"Caddy", true, [](const Ports& p) { return caddy(p); },
       [](const Front& f) { return statusesMatching(f.file("access.log"), std::regex("\"status\":([1-5][0-9][0-9])")); }},
  };
}

testing::ProcResult deploy(const std::vector<std::string>& args, const Env& env) {
  return testing::runProcess(testing::vtDeployBin(), args, env);
}

// A site whose archive is `bytes` large, from noise that does not compress.
std::string siteOf(const testing::TempDir& d, const std::string& name, size_t bytes) {
  d.write(name + "/index.html", "<p>large</p>");
  d.write(name + "/noise.bin", testing::randomBytes(bytes, static_cast<unsigned>(bytes)));
  return d.str() + "/" + name;
}

class Fronts : public ::testing::TestWithParam<FrontKind> {};

TEST_P(Fronts, DeploysPreviewsAndFailures) {
  const auto& pki = testing::TestPKI::get();
  testing::TempDir sites;
  const std::string mid = siteOf(sites, "mid", 10 << 10), large = siteOf(sites, "large", 3 << 20);
  const FrontKind& kind = GetParam();
  Ports p{testing::freePort(), 0, testing::freePort()};
  testing::DevServiceOptions behind;
  behind.extraArgs = {"--public-url", p.origin()};
  testing::DevService svc(behind);
  p.service = svc.port();
  std::unique_ptr<Front> front;
  try {
    front = kind.start(p);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  const std::string endpoint = p.origin() + "/v1/releases";
  const Env stored = {{"VANTREEL_TOKEN", svc.token("demo.local", "", endpoint)}, {"SSL_CERT_FILE", pki.caFile}};

  // A whole deploy, every call redirected once.
  auto whole = deploy({"--yes", "--json", kSite}, stored);
  ASSERT_EQ(whole.code, 0) << whole.out << whole.err << front->output();
  const auto result = nlohmann::json::parse(whole.out);
  EXPECT_EQ(result["url"], p.origin() + "/s/demo.local/");
  auto page = testing::curlClient({{"SSL_CERT_FILE", pki.caFile}})->send(*http::newRequest("GET", result["url"]));
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->body, testing::readFile(kSite + "/index.html"));

  // A .zip, sent from the memory file it was read into, through the same
  // redirects: the same site.
  const std::string zipped = sites.str() + "/site.zip";
  ASSERT_EQ(testing::shell("cd '" + kSite + "' && zip -q -r '" + zipped + "' .").first, 0);
  auto fromZip = deploy({"--yes", "--json", zipped}, stored);
  ASSERT_EQ(fromZip.code, 0) << fromZip.out << fromZip.err << front->output();
  page = testing::curlClient({{"SSL_CERT_FILE", pki.caFile}})->send(*http::newRequest("GET", result["url"]));
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->body, testing::readFile(kSite + "/index.html"));

  // A preview's whole life as a CI job: the token exchange, the apps
  // listed, one created, a deploy to it, and its deletion.
  const Env ci = {{"VANTREEL_OIDC_TOKEN", "ci.job.token"}, {"VANTREEL_URL", endpoint}, {"SSL_CERT_FILE", pki.caFile}};
  const std::string preview = "https://www.example.com/preview/pr-7";
  auto created = deploy({"--yes", "--create-app", "--site-url", preview, kSite}, ci);
  ASSERT_EQ(created.code, 0) << created.err << front->output();
  EXPECT_NE(created.out.find("is live at " + p.origin() + "/s/www.example.com/preview/pr-7/\n"), std::string::npos)
      << created.out;
  auto deleted = deploy({"--json", "--delete-app", "--site-url", preview}, ci);
  ASSERT_EQ(deleted.code, 0) << deleted.err;
  EXPECT_EQ(nlohmann::json::parse(deleted.out)["deleted"], true);

  // Uploads over the front's limit (8 KiB), sent at once with the headers
  // (10 KiB) and waiting for the go-ahead (3 MiB): the front's 413.
  for (const std::string& site : {mid, large}) {
    auto refused = deploy({"--yes", site}, stored);
    EXPECT_EQ(refused.code, 1) << refused.err;
    EXPECT_NE(refused.err.find("\nerror: upload failed: HTTP 413\n"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("the upload URL takes no archive this large"), std::string::npos) << refused.err;
  }

  // A dead backend: the front's own 502 or 503, as the service's reply.
  const std::string deadEndpoint = "https://dead.localhost:" + std::to_string(p.front) + "/v1/releases";
  auto dead = deploy({"--yes", "--url", deadEndpoint, kSite},
                     {{"VANTREEL_TOKEN", svc.token("demo.local", "", deadEndpoint)}, {"SSL_CERT_FILE", pki.caFile}});
  EXPECT_EQ(dead.code, 1) << dead.err;
  EXPECT_TRUE(std::regex_search(dead.err, std::regex("\nerror: create release: HTTP 50[23]\n"))) << dead.err;

  // What the front answered, in its own log.
  front->stop();
  const auto statuses = kind.statuses(*front);
  for (int status : {301, 302, 307, 308, 413, 200, 201, 204}) EXPECT_TRUE(statuses.count(status)) << status;
  EXPECT_TRUE(statuses.count(502) || statuses.count(503));
}

INSTANTIATE_TEST_SUITE_P(Every, Fronts, ::testing::ValuesIn(fronts()),
                         [](const ::testing::TestParamInfo<FrontKind>& front) { return std::string(front.param.name); });

}  // namespace
}  // namespace vt
