// Authenticating as the CI job, against real loopback servers.
#include <gtest/gtest.h>

#include "deployer/oidc.h"
#include "support/jwt.h"
#include "support/run.h"
#include "support/server.h"

namespace vt {
namespace {

using testing::Env;
using testing::fakeEnv;
using testing::jwt;
using testing::TestServer;

std::unique_ptr<http::Client> newClient() { return testing::curlClient(); }

TEST(Providers, DetectionOrder) {
  struct Case {
    const char* name;
    Env env;
    std::string provider;  // empty: none
  } cases[] = {
      {"nothing", {}, ""},
      {"github", {{"ACTIONS_ID_TOKEN_REQUEST_URL", "u"}, {"ACTIONS_ID_TOKEN_REQUEST_TOKEN", "t"}}, "GitHub Actions"},
      {"github url only", {{"ACTIONS_ID_TOKEN_REQUEST_URL", "u"}}, ""},
      {"github blank token falls through",
       {{"ACTIONS_ID_TOKEN_REQUEST_URL", "u"}, {"ACTIONS_ID_TOKEN_REQUEST_TOKEN", " \n"}, {"BITBUCKET_STEP_OIDC_TOKEN", "b"}},
       "Bitbucket Pipelines"},
      {"github beats bitbucket",
       {{"ACTIONS_ID_TOKEN_REQUEST_URL", "u"}, {"ACTIONS_ID_TOKEN_REQUEST_TOKEN", "t"}, {"BITBUCKET_STEP_OIDC_TOKEN", "b"}},
       "GitHub Actions"},
      {"gitlab beats bitbucket", {{"VANTREEL_OIDC_TOKEN", "g"}, {"BITBUCKET_STEP_OIDC_TOKEN", "b"}}, "GitLab CI"},
      {"white space only", {{"VANTREEL_OIDC_TOKEN", "\u00a0\t"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ciProvider* p = detect(fakeEnv(c.env));
    EXPECT_EQ(p == nullptr ? "" : p->name, c.provider);
  }
  auto client = newClient();
  auto t = envToken("VANTREEL_OIDC_TOKEN")(*client, fakeEnv({{"VANTREEL_OIDC_TOKEN", "  tok\n"}}), "aud");
  EXPECT_EQ(t.value_or("?"), "tok");
}

class GithubTokenService {
 public:
  GithubTokenService() {
    server.on().Get("/token", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Authorization") != "Bearer request-credential") {
        res.status = 401;
        return;
      }
      res.status = status;
      res.set_content(body, "application/json");
    });
    server.start();
  }
  TestServer server;
  int status = 200;
  std::string body = R"({"value":"oidc-token","count":1})";
};

TEST(GithubToken, RequestsTheAudienceWithTheCredential) {
  GithubTokenService gh;
  struct Case {
    std::string query;  // of the request URL
    std::string target;
  } cases[] = {
      {"", "/token?audience=https%3A%2F%2Fdeploy.example%3A8443"},
      {"?b=1&audience=x&audience=y", "/token?audience=https%3A%2F%2Fdeploy.example%3A8443&b=1"},
      {"?z=a+b&flag&api-version=2.0&&bad=%zz&semi=a;b", "/token?api-version=2.0&audience=https%3A%2F%2Fdeploy.example%3A8443&flag=&z=a+b"},
  };
  auto client = newClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const Env env = {{"ACTIONS_ID_TOKEN_REQUEST_URL", " " + gh.server.url("/token") + c.query + "\n"},
                     {"ACTIONS_ID_TOKEN_REQUEST_TOKEN", " request-credential "}};
    auto t = githubToken(*client, fakeEnv(env), "https://deploy.example:8443");
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, "oidc-token");
    const auto seen = gh.server.seen().back();
    EXPECT_EQ(seen.target, c.target);
    EXPECT_EQ(seen.header("Accept"), "application/json");
  }
}

TEST(GithubToken, Failures) {
  const std::string refused = "the Actions token service refused the request (HTTP ";
  const std::string hint = "); the job needs `permissions: id-token: write`";
  const std::string none = "the Actions token service returned no token";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string token, error;
  } cases[] = {
      {"403", 403, "{}", "", refused + "403" + hint},
      {"201 is not success", 201, R"({"value":"t"})", "", refused + "201" + hint},
      {"empty value", 200, R"({"value":""})", "", none},
      {"other member only", 200, R"({"token":"t"})", "", none},
      {"not JSON", 200, "<html>", "", none},
      {"number value", 200, R"({"value":5})", "", none},
      {"capital V", 200, R"({"Value":"cap"})", "cap", ""},
      {"trailing text", 200, R"({"value":" spaced "} and more)", " spaced ", ""},
      {"cut off by the limit", 200, R"({"value":")" + std::string(1 << 20, 'v') + "\"}", "", none},
  };
  GithubTokenService gh;
  auto client = newClient();
  const Env env = {{"ACTIONS_ID_TOKEN_REQUEST_URL", gh.server.url("/token")},
                   {"ACTIONS_ID_TOKEN_REQUEST_TOKEN", "request-credential"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gh.status = c.status;
    gh.body = c.body;
    auto t = githubToken(*client, fakeEnv(env), "https://d");
    if (c.error.empty()) {
      ASSERT_TRUE(t) << t.error().text();
      EXPECT_EQ(*t, c.token);
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().code, "ci_token_failed");
      EXPECT_EQ(t.error().text(), c.error);
    }
  }
  auto malformed = githubToken(*client, fakeEnv({{"ACTIONS_ID_TOKEN_REQUEST_URL", "http://a b/"}}), "https://d");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().text(), "the Actions token service URL is malformed");
  auto relative = githubToken(*client, fakeEnv({{"ACTIONS_ID_TOKEN_REQUEST_URL", "/token"}}), "https://d");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().text(),
            "could not reach the Actions token service: Get \"/token?audience=https%3A%2F%2Fd\": unsupported protocol "
            "scheme \"\"");
  auto injected = githubToken(*client,
                              fakeEnv({{"ACTIONS_ID_TOKEN_REQUEST_URL", gh.server.url("/token")},
                                       {"ACTIONS_ID_TOKEN_REQUEST_TOKEN", "a\r\nX-Evil: 1"}}),
                              "https://d");
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().text(),
            "could not build the Actions token request: invalid header field value for \"Authorization\"");
}

class ExchangeService {
 public:
  ExchangeService() {
    server.on().Post("/v1/oidc/token", [this](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, contentType);
    });
    server.start();
  }
  TestServer server;
  int status = 200;
  std::string body, contentType = "application/json";
};

TEST(Exchange, FormBodyAndHeaders) {
  ExchangeService svc;
  svc.body = R"({"access_token":")" + jwt(R"({"trust":"t1"})") + "\"}";
  auto client = newClient();
  auto three = exchange(*client, svc.server.url("/v1/oidc/token"), "oidc.tok", siteTarget{});
  ASSERT_TRUE(three) << three.error().text();
  auto five = exchange(*client, svc.server.url("/v1/oidc/token"), "a b+c",
                       siteTarget{"my trust/1", "site.example:8443", "/p", "https"});
  ASSERT_TRUE(five);
  const auto seen = svc.server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body,
            "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange&subject_token=oidc.tok&"
            "subject_token_type=urn%3Aietf%3Aparams%3Aoauth%3Atoken-type%3Aid_token");
  EXPECT_EQ(seen[1].body,
            "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange&site_host=site.example%3A8443&"
            "subject_token=a+b%2Bc&subject_token_type=urn%3Aietf%3Aparams%3Aoauth%3Atoken-type%3Aid_token&"
            "trust_id=my+trust%2F1");
  for (const auto& s : seen) {
    EXPECT_EQ(s.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_FALSE(s.has("Authorization"));
  }
}

TEST(Exchange, Outcomes) {
  const std::string tail = ").\n         Check the workspace's CI trust: the repository, and the branch if the trust names one";
  const std::string token = jwt(R"({"url":"u"})");
  struct Case {
    const char* name;
    int status;
    std::string body;
    int exit;
    std::string code, message;
  } cases[] = {
      {"success", 200, R"({"access_token":")" + token + "\"}", 0, "", ""},
      {"200 without token", 200, R"({"token_type":"x"})", 1, "exchange_failed", "the deploy endpoint returned no access token"},
      {"200 not JSON", 200, "nope", 1, "exchange_failed", "the deploy endpoint returned no access token"},
      {"200 token not text", 200, R"({"access_token":1})", 1, "exchange_failed", "the deploy endpoint returned no access token"},
      {"201 with token", 201, R"({"access_token":"t"})", 1, "exchange_failed", "the deploy endpoint refused the exchange (HTTP 201)"},
      {"400 with description", 400, R"({"error":"invalid_grant","error_description":"repo not trusted"})", 2,
       "exchange_refused", "this pipeline is not trusted to deploy (invalid_grant: repo not trusted" + tail},
      {"403 without description", 403, R"({"ERROR":"access_denied","error_description":7})", 2, "exchange_refused",
       "this pipeline is not trusted to deploy (access_denied: " + tail},
      {"500 HTML", 500, "<html><body>boom</body></html>", 1, "exchange_failed",
       "the deploy endpoint refused the exchange (HTTP 500)"},
      {"404 HTML: not the service", 404, "<html><body>Not Found</body></html>", 1, "exchange_failed",
       "the deploy endpoint refused the exchange (HTTP 404)\n         this answer is not the deploy service's: the "
       "endpoint (--url, VANTREEL_URL or the token's url claim) must be its releases URL, such as "
       "https://deploy.example.com/v1/releases"},
      {"over 1 MiB", 200, R"({"access_token":")" + std::string(1 << 20, 'a') + "\"}", 1, "exchange_failed",
       "the deploy endpoint returned no access token"},
  };
  ExchangeService svc;
  auto client = newClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.status = c.status;
    svc.body = c.body;
    auto r = exchange(*client, svc.server.url("/v1/oidc/token"), "secret-oidc", siteTarget{});
    if (c.code.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, token);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(exitCodeFor(r.error()), c.exit);
      EXPECT_EQ(r.error().code, c.code);
      EXPECT_EQ(r.error().text(), c.message);
      EXPECT_EQ(r.error().text().find("secret-oidc"), std::string::npos);
    }
  }
  auto down = exchange(*client, "http://127.0.0.1:1/oidc/token", "secret-oidc", siteTarget{});
  ASSERT_FALSE(down);
  EXPECT_EQ(exitCodeFor(down.error()), 1);
  EXPECT_EQ(down.error().code, "exchange_failed");
  EXPECT_EQ(down.error().text().rfind("could not reach http://127.0.0.1:1/oidc/token: Post \"http://127.0.0.1:1/oidc/token\": ", 0), 0u);
}

TEST(FederatedToken, Steps) {
  ExchangeService svc;
  svc.body = R"({"access_token":")" + jwt(R"({"trust":"main-branch"})") + "\"}";
  auto client = newClient();
  const std::string endpoint = svc.server.url("/v1/releases");
  struct Case {
    const char* name;
    std::string flag;
    Env env;
    int exit;
    std::string code, message, provider;
  } cases[] = {
      {"no CI system", endpoint, {}, 2, "token_not_set", "", ""},
      {"no pin", "", {{"VANTREEL_OIDC_TOKEN", "o"}}, 2, "no_endpoint", "", ""},
      {"bad pin", "deploy.example/releases", {{"VANTREEL_OIDC_TOKEN", "o"}}, 2, "bad_endpoint",
       "\"deploy.example/releases\" is not a valid deploy endpoint URL", ""},
      {"gitlab", endpoint, {{"VANTREEL_OIDC_TOKEN", "o"}}, 0, "", "", "GitLab CI"},
      {"bitbucket via env pin", "", {{"BITBUCKET_STEP_OIDC_TOKEN", "o"}, {"VANTREEL_URL", endpoint + "/"}}, 0, "", "",
       "Bitbucket Pipelines"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = svc.server.seen().size();
    const auto env = fakeEnv(c.env);
    auto r = federatedToken(*client, pinnedFrom(c.flag, env), env, siteTarget{}, [](std::string_view) {});
    if (c.code.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->provider->name, c.provider);
      EXPECT_EQ(svc.server.seen().size(), before + 1);
      EXPECT_EQ(svc.server.seen().back().target, "/v1/oidc/token");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(exitCodeFor(r.error()), c.exit);
      EXPECT_EQ(r.error().code, c.code);
      if (!c.message.empty()) {
        EXPECT_EQ(r.error().text(), c.message);
      }
      EXPECT_EQ(svc.server.seen().size(), before);  // nothing was sent
    }
  }
  // Both tokens are handed over as soon as each is known, the OIDC token
  // before it is sent: a refused exchange cannot echo it unmasked.
  std::vector<std::string> secrets;
  const auto remember = [&secrets](std::string_view s) { secrets.emplace_back(s); };
  const auto gitlab = fakeEnv({{"VANTREEL_OIDC_TOKEN", "oidc-token"}});
  svc.body = R"({"access_token":"not-a-jwt"})";
  auto plain = federatedToken(*client, pinnedFrom(endpoint, gitlab), gitlab, siteTarget{}, remember);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->token, "not-a-jwt");
  EXPECT_EQ(secrets, (std::vector<std::string>{"oidc-token", "not-a-jwt"}));
  secrets.clear();
  svc.status = 400;
  svc.body = R"({"error":"invalid_grant"})";
  EXPECT_FALSE(federatedToken(*client, pinnedFrom(endpoint, gitlab), gitlab, siteTarget{}, remember));
  EXPECT_EQ(secrets, (std::vector<std::string>{"oidc-token"}));
}

TEST(FederatedToken, GithubGetsTheEndpointOriginAsAudience) {
  GithubTokenService gh;
  gh.body = R"({"value":""})";
  auto client = newClient();
  const auto env = fakeEnv({{"ACTIONS_ID_TOKEN_REQUEST_URL", gh.server.url("/token")},
                            {"ACTIONS_ID_TOKEN_REQUEST_TOKEN", "request-credential"}});
  auto r = federatedToken(*client, pinnedFrom("HTTPS://Deploy.Example:9/v1/releases", env), env, siteTarget{},
                          [](std::string_view) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(exitCodeFor(r.error()), 2);
  EXPECT_EQ(r.error().text(), "the Actions token service returned no token");
  EXPECT_EQ(gh.server.seen().back().target, "/token?audience=https%3A%2F%2FDeploy.Example%3A9");

  // A provider that gives an empty token without an error.
  const ciProvider* gitlab = detect(fakeEnv({{"VANTREEL_OIDC_TOKEN", "x"}}));
  ASSERT_NE(gitlab, nullptr);
  auto empty = gitlab->fetchToken(*client, fakeEnv({}), "aud");
  EXPECT_EQ(empty.value_or("?"), "");
}

}  // namespace
}  // namespace vt
