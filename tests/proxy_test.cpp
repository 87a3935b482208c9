// vt-deploy through a real forward proxy, Debian's squid, as a runner behind
// a company's proxy uses one: HTTPS_PROXY for an https endpoint (every call
// a CONNECT tunnel) and HTTP_PROXY for a plain one (every call forwarded).
// The service's name resolves only in squid's own hosts file, so a deploy
// that works went through squid. A tunnel squid cannot open is squid's
// answer, said as the proxy's.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "build_info.h"
#include "support/front.h"
#include "support/process.h"
#include "support/run.h"

namespace vt {
namespace {

const std::string kSite = VT_EXAMPLE_SITE;

std::unique_ptr<testing::Front> squid(int port) {
  const std::string conf = "http_port 127.0.0.1:" + std::to_string(port) +
                           "\n"
                           "visible_hostname squid.test\n"
                           "hosts_file {dir}/hosts\n"
                           "dns_nameservers 127.0.0.1\n"
                           "http_access allow all\n"
                           "cache deny all\n"
                           "pid_filename none\n"
                           "cache_log {dir}/cache.log\n"
                           "access_log stdio:{dir}/access.log squid\n"
                           "coredump_dir {dir}\n"
                           "shutdown_lifetime 0 seconds\n";
  return std::make_unique<testing::Front>(
      testing::Front::Setup{"squid", {"-N", "-f", "{dir}/squid.conf"}, {port}, SIGTERM, "output.log", {}, true},
      std::vector<std::pair<std::string, std::string>>{{"squid.conf", conf}, {"hosts", "127.0.0.1 proxied.test\n"}});
}

TEST(Proxy, DeploysThroughSquid) {
  const auto& pki = testing::TestPKI::get();
  // A site of 3 MiB that does not compress: its upload waits for the
  // go-ahead and moves in many pieces.
  testing::TempDir large;
  large.write("index.html", "<p>large</p>");
  large.write("noise.bin", testing::randomBytes(3 << 20, 7));

  const int proxyPort = testing::freePort();
  std::unique_ptr<testing::Front> proxy;
  try {
    proxy = squid(proxyPort);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  const std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxyPort);
  struct Case {
    const char* name;
    bool tls;
    const char* variable;
  } cases[] = {
      {"https: a CONNECT tunnel for every call", true, "HTTPS_PROXY"},
      {"http: every call forwarded", false, "HTTP_PROXY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = testing::freePort();
    const std::string origin = std::string(c.tls ? "https" : "http") + "://proxied.test:" + std::to_string(port);
    testing::DevServiceOptions o;
    o.tls = c.tls;
    o.extraArgs = {"--port", std::to_string(port), "--public-url", origin};
    testing::DevService svc(o);
    const std::string endpoint = origin + "/v1/releases";
    const testing::Env env = {{"VANTREEL_TOKEN", svc.token("demo.local", "", endpoint)},
                              {c.variable, proxyURL},
                              {"SSL_CERT_FILE", pki.caFile}};
    for (const std::string& site : {kSite, large.str()}) {
      auto r = testing::runProcess(testing::vtDeployBin(), {"--yes", "--json", site}, env);
      ASSERT_EQ(r.code, 0) << r.err << proxy->file("cache.log");
      EXPECT_EQ(nlohmann::json::parse(r.out)["url"], origin + "/s/demo.local/");
    }
  }

  // Nothing listens where the endpoint points: squid's own 503 to the
  // tunnel, said as the proxy's refusal.
  const std::string dead = "https://proxied.test:" + std::to_string(testing::freePort()) + "/v1/releases";
  testing::DevService svc;
  auto refused = testing::runProcess(testing::vtDeployBin(), {"--yes", "--url", dead, kSite},
                                     {{"VANTREEL_TOKEN", svc.token("demo.local", "", dead)},
                                      {"HTTPS_PROXY", proxyURL},
                                      {"SSL_CERT_FILE", pki.caFile}});
  EXPECT_EQ(refused.code, 1) << refused.err;
  EXPECT_NE(refused.err.find("\nerror: Post \"" + dead + "\": CONNECT tunnel failed, response 503\n"), std::string::npos)
      << refused.err;

  proxy->stop();
  const std::string log = proxy->file("access.log");
  EXPECT_NE(log.find(" CONNECT proxied.test:"), std::string::npos) << log;
  EXPECT_NE(log.find(" PUT http://proxied.test:"), std::string::npos) << log;
  EXPECT_NE(log.find(" POST http://proxied.test:"), std::string::npos) << log;
}

}  // namespace
}  // namespace vt
