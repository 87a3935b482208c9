// Every failure says what happened and what to do: under the first line of
// an error (the step and the transport's or the service's own words, kept
// as they were) comes a line in plain words that names the hop that
// failed and the fix. Each case meets a real peer from Debian: nginx
// redirecting http to https as most fronts are set up, squid asking for a
// password, nginx with each kind of broken certificate, a proxy that is
// not there, and web servers that are not the service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "build_info.h"
#include "support/front.h"
#include "support/jwt.h"
#include "support/nginx.h"
#include "support/process.h"
#include "support/run.h"

namespace vt {
namespace {

using testing::Env;

const std::string kSite = VT_EXAMPLE_SITE;
constexpr const char* kIndent = "\n         ";
const std::string kNotTheService =
    "this answer is not the deploy service's: the endpoint (--url, VANTREEL_URL or the token's url claim) must be "
    "its releases URL, such as https://deploy.example.com/v1/releases";

std::string port(int p) { return std::to_string(p); }

// The error a run ended with: everything from "error: " on.
std::string errorOf(const testing::ProcResult& r) {
  const auto at = r.err.rfind("error: ");
  return at == std::string::npos ? "" : r.err.substr(at);
}

struct Case {
  const char* name;
  std::vector<std::string> args;
  Env env;
  std::string first;  ///< the error's first line, from its start ("error: ...")
  std::string hint;   ///< the line under it, whole
};

// Runs each case: it fails with exit 1, its first line starts as given
// and the hint follows it, the last line of the error.
void expectHints(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--yes"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(kSite);
    const auto r = testing::runProcess(testing::vtDeployBin(), args, c.env);
    EXPECT_EQ(r.code, 1) << r.err;
    const std::string error = errorOf(r);
    EXPECT_TRUE(error.starts_with(c.first)) << error;
    EXPECT_TRUE(error.ends_with(kIndent + c.hint + "\n")) << error;
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 2) << error;
  }
}

// The most common front: every http URL redirected to https with 301 or
// 302, which turns the POST of a create release or of a token exchange
// into a GET. The error names where to send it instead.
TEST(Hints, RedirectsThatChangeTheMethod) {
  const auto& pki = testing::TestPKI::get();
  testing::DevService svc;
  const int moved = testing::freePort(), found = testing::freePort(), tls = testing::freePort();
  const std::string secure = "https://localhost:" + port(tls);
  testing::Nginx nginx("  server { listen 127.0.0.1:" + port(moved) + "; return 301 " + secure + "$request_uri; }\n" +
                           "  server { listen 127.0.0.1:" + port(found) + "; return 302 " + secure + "$request_uri; }\n" +
                           "  server { listen 127.0.0.1:" + port(tls) + " ssl; ssl_certificate " + pki.certFile +
                           "; ssl_certificate_key " + pki.keyFile + ";\n    location / { proxy_pass http://127.0.0.1:" +
                           port(svc.port()) + "; } }\n",
                       {moved, found, tls});
  const auto stored = [&](int p) {
    const std::string endpoint = "http://localhost:" + port(p) + "/v1/releases";
    return Env{{"VANTREEL_TOKEN", svc.token("demo.local", "", endpoint)}, {"SSL_CERT_FILE", pki.caFile}};
  };
  const auto ci = [&](int p) {
    return Env{{"VANTREEL_OIDC_TOKEN", testing::jwt(R"({"sub":"repo"})")},
               {"VANTREEL_URL", "http://localhost:" + port(p) + "/v1/releases"},
               {"SSL_CERT_FILE", pki.caFile}};
  };
  expectHints({
      {"create release, 301", {}, stored(moved), "error: create release: method not allowed (HTTP 405)\n",
       "the server redirected the POST with HTTP 301 to " + secure + "/v1/releases, which makes it a GET: use that URL"},
      {"create release, 302", {}, stored(found), "error: create release: method not allowed (HTTP 405)\n",
       "the server redirected the POST with HTTP 302 to " + secure + "/v1/releases, which makes it a GET: use that URL"},
      {"token exchange, 301", {}, ci(moved), "error: the deploy endpoint refused the exchange (HTTP 404)\n",
       "the server redirected the POST with HTTP 301 to " + secure + "/v1/oidc/token, which makes it a GET: use that URL"},
  });
  // Given the URL the error names, the deploy goes through the same front.
  Env direct = stored(moved);
  direct["VANTREEL_TOKEN"] = svc.token("demo.local", "", secure + "/v1/releases");
  const auto r = testing::runProcess(testing::vtDeployBin(), {"--yes", kSite}, direct);
  EXPECT_EQ(r.code, 0) << r.err;
}

// squid asking for a password: a wrong one is the proxy's refusal, named
// as the proxy's and never shown, over a forwarded request (HTTP_PROXY)
// and a CONNECT tunnel (HTTPS_PROXY) alike; the right one deploys.
TEST(Hints, AProxyThatRefusesItsCredentials) {
  const auto& pki = testing::TestPKI::get();
  const int proxyPort = testing::freePort();
  testing::TempDir helper;
  auto [rc, hash] = testing::shell("openssl passwd -1 right-secret");
  ASSERT_EQ(rc, 0) << hash;
  const std::string conf = "http_port 127.0.0.1:" + port(proxyPort) +
                           "\nvisible_hostname squid.test\nhosts_file {dir}/hosts\ndns_nameservers 127.0.0.1\n"
                           "auth_param basic program /usr/lib/squid/basic_ncsa_auth {dir}/passwd\n"
                           "acl users proxy_auth REQUIRED\nhttp_access allow users\nhttp_access deny all\n"
                           "cache deny all\npid_filename none\ncache_log {dir}/cache.log\n"
                           "access_log stdio:{dir}/access.log squid\ncoredump_dir {dir}\nshutdown_lifetime 0 seconds\n";
  testing::Front squid({"squid", {"-N", "-f", "{dir}/squid.conf"}, {proxyPort}, SIGTERM, "output.log", {}, true},
                       {{"squid.conf", conf}, {"hosts", "127.0.0.1 proxied.test\n"}, {"passwd", "deployer:" + hash}});

  std::vector<Case> cases;
  for (bool tls : {false, true}) {
    testing::DevServiceOptions o;
    o.tls = tls;
    const int p = testing::freePort();
    const std::string origin = std::string(tls ? "https" : "http") + "://proxied.test:" + port(p);
    o.extraArgs = {"--port", port(p), "--public-url", origin};
    testing::DevService svc(o);
    const char* variable = tls ? "HTTPS_PROXY" : "HTTP_PROXY";
    Env env = {{"VANTREEL_TOKEN", svc.token("demo.local", "", origin + "/v1/releases")}, {"SSL_CERT_FILE", pki.caFile}};
    env[variable] = "http://deployer:right-secret@127.0.0.1:" + port(proxyPort);
    const auto good = testing::runProcess(testing::vtDeployBin(), {"--yes", kSite}, env);
    EXPECT_EQ(good.code, 0) << good.err << squid.file("cache.log");

    env[variable] = "http://deployer:wrong-secret@127.0.0.1:" + port(proxyPort);
    const std::string refusal = std::string("the proxy http://deployer:***@127.0.0.1:") + port(proxyPort) + " (from " +
                                variable + ") refused its credentials (HTTP 407): check the user name and password in " +
                                variable;
    const auto bad = testing::runProcess(testing::vtDeployBin(), {"--yes", kSite}, env);
    EXPECT_EQ(bad.code, 1);
    const std::string first = tls ? "error: Post \"" + origin + "/v1/releases\": CONNECT tunnel failed, response 407\n"
                                  : "error: create release: HTTP 407\n";
    EXPECT_EQ(errorOf(bad), first.substr(0, first.size() - 1) + kIndent + refusal + "\n") << bad.err;
    EXPECT_EQ((bad.out + bad.err).find("wrong-secret"), std::string::npos);
  }
}

// nginx with each kind of certificate a client refuses, a plain port
// given an https URL, and CA settings that cannot be read: the hint names
// what is wrong and the variable that mends it. CURL_CA_BUNDLE is read as
// curl reads it, after SSL_CERT_FILE.
TEST(Hints, CertificatesAndTrust) {
  const auto& pki = testing::TestPKI::get();
  testing::TempDir own;
  auto [rc, out] = testing::shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                                  "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " + own.str() +
                                  "/self.key -out " + own.str() + "/self.pem 2>&1");
  ASSERT_EQ(rc, 0) << out;
  testing::DevService svc;
  const int good = testing::freePort(), wrongHost = testing::freePort(), expired = testing::freePort(),
            self = testing::freePort(), plain = testing::freePort();
  const auto tlsServer = [&](int p, const std::string& cert, const std::string& key) {
    return "  server { listen 127.0.0.1:" + port(p) + " ssl; ssl_certificate " + cert + "; ssl_certificate_key " + key +
           ";\n    location / { proxy_pass http://127.0.0.1:" + port(svc.port()) + "; } }\n";
  };
  testing::Nginx nginx(tlsServer(good, pki.certFile, pki.keyFile) + tlsServer(wrongHost, pki.wrongHostCert, pki.keyFile) +
                           tlsServer(expired, pki.expiredCert, pki.keyFile) +
                           tlsServer(self, own.str() + "/self.pem", own.str() + "/self.key") + "  server { listen 127.0.0.1:" +
                           port(plain) + "; location / { proxy_pass http://127.0.0.1:" + port(svc.port()) + "; } }\n",
                       {good, wrongHost, expired, self, plain});
  const auto at = [&](int p, Env more) {
    const std::string endpoint = "https://127.0.0.1:" + port(p) + "/v1/releases";
    more["VANTREEL_TOKEN"] = svc.token("demo.local", "", endpoint);
    return more;
  };
  const auto post = [](int p) { return "error: Post \"https://127.0.0.1:" + port(p) + "/v1/releases\": "; };
  const std::string ca = pki.caFile;
  const std::string trustIt = ": point SSL_CERT_FILE (or CURL_CA_BUNDLE) at that CA's PEM file, or SSL_CERT_DIR at a "
                              "folder of CA files";
  expectHints({
      {"a CA the system does not trust", {}, at(good, {}),
       post(good) + "SSL certificate problem: unable to get local issuer certificate\n",
       "the server 127.0.0.1:" + port(good) + " presented a certificate from a CA that is not trusted here" + trustIt},
      {"a CA that SSL_CERT_FILE does not hold", {}, at(self, {{"SSL_CERT_FILE", ca}}),
       post(self) + "SSL certificate problem: self-signed certificate\n",
       "the server 127.0.0.1:" + port(self) + " presented a self-signed certificate, which is not trusted here (SSL_CERT_FILE is " +
           ca + "): to trust it, point SSL_CERT_FILE (or CURL_CA_BUNDLE) at it"},
      {"a certificate for another name", {}, at(wrongHost, {{"SSL_CERT_FILE", ca}}),
       post(wrongHost) + "SSL: no alternative certificate subject name matches target host name '127.0.0.1'\n",
       "the server 127.0.0.1:" + port(wrongHost) +
           " presented a certificate for another name: use a URL whose host the certificate names"},
      {"an expired certificate", {}, at(expired, {{"CURL_CA_BUNDLE", ca}}),
       post(expired) + "SSL certificate problem: certificate has expired\n",
       "the server 127.0.0.1:" + port(expired) +
           " presented an expired certificate (or this machine's clock is wrong): the certificate must be renewed"},
      {"plain HTTP where TLS was expected", {}, at(plain, {{"SSL_CERT_FILE", ca}}), post(plain),
       "the server 127.0.0.1:" + port(plain) +
           " answered in plain HTTP, not TLS: use an http:// URL for this port, or the port that serves https"},
      {"SSL_CERT_FILE names no file", {}, at(good, {{"SSL_CERT_FILE", own.str() + "/missing.pem"}}), post(good),
       "SSL_CERT_FILE names " + own.str() +
           "/missing.pem, which cannot be read as certificates: point it at a PEM file of the CAs to trust, or unset it "
           "to use the system's"},
      {"CURL_CA_BUNDLE names no file", {}, at(good, {{"CURL_CA_BUNDLE", own.str() + "/missing.pem"}}), post(good),
       "CURL_CA_BUNDLE names " + own.str() +
           "/missing.pem, which cannot be read as certificates: point it at a PEM file of the CAs to trust, or unset it "
           "to use the system's"},
      {"an HTTPS proxy with a certificate for another name", {},
       {{"VANTREEL_TOKEN", svc.token("demo.local", "", "https://proxied.test:1/v1/releases")},
        {"HTTPS_PROXY", "https://127.0.0.1:" + port(wrongHost)},
        {"SSL_CERT_FILE", ca}},
       "error: Post \"https://proxied.test:1/v1/releases\": ",
       "the proxy https://127.0.0.1:" + port(wrongHost) +
           " (from HTTPS_PROXY) presented a certificate for another name: use a URL whose host the certificate names"},
  });
  // CURL_CA_BUNDLE alone is trusted, and SSL_CERT_FILE comes first.
  for (const Env& trusted : {Env{{"CURL_CA_BUNDLE", ca}}, Env{{"SSL_CERT_FILE", ca}, {"CURL_CA_BUNDLE", "/nonexistent"}}}) {
    const auto r = testing::runProcess(testing::vtDeployBin(), {"--yes", kSite}, at(good, trusted));
    EXPECT_EQ(r.code, 0) << r.err;
  }
}

// The hop that failed is named: a proxy that is not there, a port where
// nothing listens; and an answer from
// something that is not the service (a static web server, Python's, the
// stand-in asked at the wrong path) says the URL is not the service's.
TEST(Hints, HopsAndPlacesThatAreNotTheService) {
  testing::DevService svc;
  testing::TempDir root;
  root.write("index.html", "<p>a web site</p>");
  const int web = testing::freePort(), nothing = testing::freePort();
  testing::Nginx nginx("  server { listen 127.0.0.1:" + port(web) + "; root " + root.str() + "; }\n", {web});
  const int py = testing::freePort();
  testing::Front python({"python3", {"-m", "http.server", "--bind", "127.0.0.1", port(py)}, {py}, SIGTERM, "output.log", {}},
                        {});
  const auto stored = [&](const std::string& endpoint, Env more = {}) {
    more["VANTREEL_TOKEN"] = svc.token("demo.local", "", endpoint);
    return more;
  };
  // Reads the request and closes without a word.
  testing::RawServer mute([](int fd) { testing::readRequestHead(fd); });
  const std::string away = "https://proxied.test:1/v1/releases";
  expectHints({
      {"a proxy that is not there", {}, stored(away, {{"HTTPS_PROXY", "http://127.0.0.1:" + port(nothing)}}),
       "error: Post \"" + away + "\": Failed to connect to 127.0.0.1 port " + port(nothing),
       "the proxy http://127.0.0.1:" + port(nothing) +
           " (from HTTPS_PROXY) cannot be reached: check HTTPS_PROXY, or list the server's host in NO_PROXY to connect "
           "to it directly"},
      {"nothing listening", {}, stored("http://127.0.0.1:" + port(nothing) + "/v1/releases"),
       "error: Post \"http://127.0.0.1:" + port(nothing) + "/v1/releases\": Failed to connect to 127.0.0.1 port " +
           port(nothing),
       "nothing accepts connections at 127.0.0.1:" + port(nothing) + ": check the URL, and that the service is running"},
      {"a server that closes without answering", {}, stored(mute.url("/v1/releases")),
       "error: Post \"" + mute.url("/v1/releases") + "\": Empty reply from server",
       "the server 127.0.0.1:" + port(mute.port()) +
           " closed the connection without an answer: it failed while taking the request, and its own log says why"},
      {"a static web server (nginx), at a path it has not", {}, stored("http://127.0.0.1:" + port(web) + "/v1/releases"),
       "error: create release: HTTP 404\n", kNotTheService},
      {"a static web server (nginx), at its root", {}, stored("http://127.0.0.1:" + port(web) + "/"),
       "error: create release: HTTP 405\n", kNotTheService},
      {"a static web server (Python)", {}, stored("http://127.0.0.1:" + port(py) + "/v1/releases"),
       "error: create release: HTTP 501\n", kNotTheService},
      {"the stand-in at the wrong path", {}, stored(svc.base() + "/v2/releases"), "error: create release: HTTP 404\n",
       kNotTheService},
  });
}

}  // namespace
}  // namespace vt
