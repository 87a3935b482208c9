// The service client against a scripted service on loopback.
#include <gtest/gtest.h>

#include <deque>

#include "deployer/client.h"
#include "deployer/console.h"
#include "support/run.h"
#include "support/server.h"

namespace vt {
namespace {

using testing::Reply;
using testing::ScriptedService;
using testing::TestServer;

// Exercises the service client over HTTP on loopback, with replies scripted by method and path,
// and checks both what the calls return and which requests arrived, in order. A test scripts its
// replies before the call and reads the server's record after it; the last reply of a script
// answers all further requests for that path. Waiting costs no real time, because the client reads
// a clock held here that moves only when it pauses. One test swaps the HTTP client for a recorder,
// and the URL and app lookup functions are tested without any server.
struct Fixture {
  ScriptedService svc;
  std::unique_ptr<http::Client> client = testing::curlClient();
  // Starts at the clock's epoch; the value itself is irrelevant, since the timeout depends only on
  // how far it moves.
  Clock::time_point t{};
  int sleeps = 0;
  std::vector<std::string> progress;
  // Declared last because members are initialized in order of declaration, and its constructor
  // arguments use the server and the HTTP client above.
  api a;

  explicit Fixture(std::chrono::milliseconds timeout = kReleaseTimeout)
      : a(*client, svc.server.url("/v1/releases"), "tok", policy(timeout),
          [this](const Progress& p) {
            // A progress step with an empty description is dropped, so the list holds only lines
            // with text.
            if (const std::string line = describe(p); !line.empty()) progress.push_back(line);
          }) {}

  // The release timeout's clock advances only when the sequence pauses.
  PollPolicy policy(std::chrono::milliseconds timeout) {
    // Both lambdas capture this, so the policy works only while the fixture lives and stays where
    // it is. A copied or moved fixture would leave them pointing at the old one.
    return PollPolicy{kPollInterval, timeout, [this] { return t; }, [this](std::chrono::milliseconds d) {
                        ++sleeps;
                        t += d;
                      }};
  }
};

TEST(Client, URLDerivation) {
  const std::pair<std::string, std::string> table[] = {
      {"https://e/v1/releases", "https://e/v1"},         {"https://e/v1/deploy", "https://e/v1/deploy"},
      {"https://e/v1/Releases", "https://e/v1/Releases"}, {"https://e/releases/releases", "https://e/releases"},
  };
  for (const auto& [endpoint, base] : table) {
    EXPECT_EQ(appsURLFrom(endpoint), base + "/apps");
    EXPECT_EQ(publishURLFrom(endpoint), base + "/publish");
  }
}

TEST(Client, ReleaseRequestsAreShapedExactly) {
  Fixture f;
  f.svc.script("POST /v1/releases", {{201, R"({"releaseId":"r 1","uploadUrl":")" + f.svc.server.url("/upload/r1") +
                                              R"(","url":"https://created.example/"})"}});
  f.svc.script("PUT /upload/r1", {{200, ""}});
  f.svc.script("GET /v1/releases/r 1", {{200, R"({"status":"extracting"})"}, {200, R"({"status":"ready"})"}});
  f.svc.script("POST /v1/publish", {{200, R"({"url":"https://live.example/"})"}});
  f.a = f.a.forApp("app id/&x");
  tagList tags;
  ASSERT_TRUE(tags.set("sha=abc"));
  ASSERT_TRUE(tags.set("build"));
  const std::string archive = "PK\x03\x04 pretend";
  auto r = f.a.deploy(archive, tags);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->releaseId, "r 1");
  // The create reply named a URL as well; the one from publish takes precedence.
  EXPECT_EQ(r->url, "https://live.example/");
  // The first poll says extracting and the second ready, so there is a single pause between them.
  EXPECT_EQ(f.sleeps, 1);
  EXPECT_EQ(f.progress, (std::vector<std::string>{"Requesting a release\u2026", "Uploading " + std::to_string(archive.size()) + " bytes\u2026",
                                                  "Waiting for extraction\u2026", "Publishing\u2026"}));
  const auto seen = f.svc.server.seen();
  // Create, upload, two polls and publish.
  ASSERT_EQ(seen.size(), 5u);
  // A tag set without "=" is sent with its name alone, with no empty value member.
  EXPECT_EQ(seen[0].body, R"({"appId":"app id/\u0026x","tags":[{"name":"sha","value":"abc"},{"name":"build"}]})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].body, archive);
  EXPECT_EQ(seen[1].header("Content-Type"), "application/zip");
  // The upload URL comes out of a reply, and the deploy token must not be sent along to it.
  EXPECT_FALSE(seen[1].has("Authorization"));
  EXPECT_EQ(seen[2].target, "/v1/releases/r%201?appId=app+id%2F%26x");
  EXPECT_FALSE(seen[2].has("Content-Type"));
  EXPECT_EQ(seen[2].header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[4].target, "/v1/publish");
  EXPECT_EQ(seen[4].body, R"({"appId":"app id/\u0026x","releaseId":"r 1"})");
}

// Only what is set goes into the body. With neither app nor tags there is no body at all, not an
// empty object, and then no Content-Type either.
TEST(Client, CreateReleaseBodies) {
  struct Case {
    std::string appID;
    std::vector<std::string> tags;
    std::string body;
  } cases[] = {
      {"", {}, ""},
      {"", {"a=1"}, R"({"tags":[{"name":"a","value":"1"}]})"},
      {"id", {}, R"({"appId":"id"})"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.svc.script("POST /v1/releases", {{201, R"({"releaseId":"r"})"}});
    // An empty id is the same as naming no app, so the first two rows expect no appId member.
    f.a = f.a.forApp(c.appID);
    tagList tags;
    for (const auto& t : c.tags) ASSERT_TRUE(tags.set(t));
    auto r = f.a.createRelease(tags);
    ASSERT_TRUE(r) << r.error().text();
    const auto seen = f.svc.server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, c.body);
    EXPECT_EQ(seen[0].has("Content-Type"), !c.body.empty());
  }
}

// The service's message is quoted only if the whole error body parses as a JSON object with a
// non-empty string in "message"; otherwise the status stands alone. Error bodies are read up to
// 4096 bytes, so the 5000-character message is cut, no longer parses and is not shown. Creating a
// release expects exactly 201, so even a well-formed reply with 200 is an error.
TEST(Client, ErrorForms) {
  struct Case {
    const char* name;
    Reply reply;
    std::string text;
    // 0 where the status was the expected 201 and only the body was unusable: such an error
    // carries no HTTP status.
    int status;
  } cases[] = {
      {"message", {403, R"({"message":"token expired"})"}, "create release: token expired (HTTP 403)", 403},
      {"no message", {500, "<html>oops</html>"}, "create release: HTTP 500", 500},
      {"empty message", {400, R"({"message":""})"}, "create release: HTTP 400", 400},
      {"number message", {400, R"({"message":5})"}, "create release: HTTP 400", 400},
      {"array", {400, R"(["message"])"}, "create release: HTTP 400", 400},
      {"trailing text", {400, R"({"message":"m"} x)"}, "create release: HTTP 400", 400},
      {"cut at 4096", {400, R"({"message":")" + std::string(5000, 'm') + "\"}"}, "create release: HTTP 400", 400},
      {"success status other than expected", {200, R"({"releaseId":"r"})"}, "create release: HTTP 200", 200},
      {"empty body", {201, ""}, "create release: bad response: ", 0},
      {"wrong type", {201, R"({"releaseId":7})"}, "create release: bad response: member releaseId is a number", 0},
      {"one value past 8 MiB", {201, R"({"releaseId":")" + std::string(9 << 20, 'r') + "\"}"},
       "create release: bad response: the reply is larger than 8 MiB", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.svc.script("POST /v1/releases", {c.reply});
    auto r = f.a.createRelease(tagList{});
    ASSERT_FALSE(r);
    // Only the beginning is compared, because the text after "bad response: " may come from the
    // JSON decoder.
    EXPECT_EQ(r.error().text().substr(0, c.text.size()), c.text);
    if (c.text.ends_with(": ")) {  // a prefix, followed by the decoder's own words
      EXPECT_LT(c.text.size(), r.error().text().size());
    }
    EXPECT_EQ(httpStatusOf(r.error()), c.status);
    EXPECT_EQ(codeOf(r.error()), "deploy_failed");
  }
  Fixture f;
  // A JSON null is accepted and leaves every member empty, whereas the empty body in the table
  // above is an error.
  f.svc.script("POST /v1/releases", {{201, "null"}});
  auto empty = f.a.createRelease(tagList{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->releaseId, "");
  // Just under the cap is an ordinary reply.
  f.svc.script("POST /v1/releases", {{201, R"({"releaseId":")" + std::string(7 << 20, 'r') + "\"}"}});
  auto large = f.a.createRelease(tagList{});
  ASSERT_TRUE(large) << large.error().text().substr(0, 200);
  EXPECT_EQ(large->releaseId.size(), size_t{7} << 20);
}

// An upload succeeds with any status from 200 to 299, and 300 is the first failure. Publishing
// accepts 200 but not 202.
TEST(Client, UploadAndPublishOutcomes) {
  for (int status : {200, 201, 204, 299, 300, 403}) {
    Fixture f;
    f.svc.script("PUT /u", {{status, R"({"message":"ignored"})"}});
    auto s = f.a.upload(f.svc.server.url("/u"), "zip");
    if (status < 300) {
      EXPECT_TRUE(s) << status;
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), "upload failed: HTTP " + std::to_string(status));
      // The status appears in the text only. Because the error carries none, callers that ask for
      // the HTTP status do not mistake the upload's 403 for an answer to an API call.
      EXPECT_EQ(httpStatusOf(s.error()), 0);
    }
  }
  // After a 200, a body that is empty, unreadable or without a usable "url" is still a success.
  // The empty result is what lets deploy fall back to the URL from the create reply.
  for (const std::string body : {"", "not json", R"({"url":""})", R"({"url":3})"}) {
    Fixture f;
    f.svc.script("POST /v1/publish", {{200, body}});
    auto p = f.a.publish("r");
    ASSERT_TRUE(p) << body;
    EXPECT_EQ(*p, "");
  }
  Fixture f;
  f.svc.script("POST /v1/publish", {{202, ""}});
  auto p = f.a.publish("r");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "publish: HTTP 202");
  // A create-release reply without an upload URL is named as such.
  auto none = f.a.upload("", "zip");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "the service named no upload URL: its create-release reply has no \"uploadUrl\"");
}

// Only the upload may take longer than a request's limit, as long as it
// moves; every other call keeps the overall limit.
TEST(Client, OnlyTheUploadIsBoundedByProgress) {
  // Answers each step of a deploy with the least that counts as success and notes the flag of each
  // request. Nothing reaches the network, so the host names are arbitrary. The publish call is a
  // POST too, but its URL does not end in /releases, so it falls through to the last return, as
  // does the PUT.
  class Recording final : public http::Client {
   public:
    std::vector<std::pair<std::string, bool>> seen;
    Result<http::Response> send(const http::Request& req) override {
      seen.emplace_back(req.method, req.boundedByProgress);
      if (req.method == "POST" && req.url.ends_with("/releases"))
        return http::Response{201, R"({"releaseId":"r","uploadUrl":"https://u/"})"};
      if (req.method == "GET") return http::Response{200, R"({"status":"ready"})"};
      return http::Response{200, ""};
    }
  } recording;
  // Used only for its simulated clock; it has to outlive the client below, whose policy points
  // into it.
  Fixture f;
  const api a(recording, "https://deploy.example/v1/releases", "tok", f.policy(kReleaseTimeout));
  ASSERT_TRUE(a.deploy("zip", tagList{}));
  EXPECT_EQ(recording.seen, (std::vector<std::pair<std::string, bool>>{
                                {"POST", false}, {"PUT", true}, {"GET", false}, {"POST", false}}));
}

TEST(Client, PublishWithoutURLFallsBackToTheCreatedOne) {
  Fixture f;
  f.svc.script("POST /v1/releases", {{201, R"({"releaseId":"r","uploadUrl":")" + f.svc.server.url("/u") +
                                              R"(","url":"https://created.example/"})"}});
  f.svc.script("PUT /u", {{204, ""}});
  f.svc.script("GET /v1/releases/r", {{200, R"({"status":"ready"})"}});
  f.svc.script("POST /v1/publish", {{200, ""}});
  auto r = f.a.deploy("z", tagList{});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->url, "https://created.example/");
  // The first poll already says ready, so the client must not pause before asking.
  EXPECT_EQ(f.sleeps, 0);
}

// The client polls first and looks at the deadline afterwards, so even a zero timeout gives one
// poll. With the full timeout it polls at the start and again after each of 60 pauses, which use
// up the time: 61 polls. A 503 or an unreadable body is tried again, a 404 ends the wait. At the
// deadline the last error, if there is one, is reported instead of the timeout. Status names are
// case-sensitive, so "Ready" is never ready.
TEST(Client, WaitingForExtraction) {
  struct Case {
    const char* name;
    std::vector<Reply> polls;
    std::chrono::milliseconds timeout;
    std::string error;  // empty: ready
    int polls_made, sleeps;
  } cases[] = {
      {"ready at once", {{200, R"({"status":"ready"})"}}, kReleaseTimeout, "", 1, 0},
      {"failed with reason", {{200, R"({"status":"failed","failureReason":"bad zip"})"}}, kReleaseTimeout,
       "release r failed: bad zip", 1, 0},
      {"failed without reason", {{200, R"({"status":"failed"})"}}, kReleaseTimeout,
       "release r failed: extraction failed", 1, 0},
      {"never ends", {{200, R"({"status":"Ready"})"}}, kReleaseTimeout,
       "timed out waiting for release r to extract", 61, 60},
      {"zero timeout", {{200, R"({"status":"queued"})"}}, std::chrono::seconds(0),
       "timed out waiting for release r to extract", 1, 0},
      {"404 ends at once", {{404, R"({"message":"no such release"})"}}, kReleaseTimeout,
       "check release: no such release (HTTP 404)", 1, 0},
      {"503 until the deadline", {{503, ""}}, kReleaseTimeout, "check release: HTTP 503", 61, 60},
      {"bad body retried", {{200, "<html>"}, {200, "{}"}, {200, R"({"status":"ready"})"}}, kReleaseTimeout,
       "", 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.timeout);
    f.svc.script("GET /v1/releases/r", c.polls);
    auto s = f.a.waitReady("r");
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().text();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), c.error);
    }
    EXPECT_EQ(static_cast<int>(f.svc.server.seen().size()), c.polls_made);
    EXPECT_EQ(f.sleeps, c.sleeps);
  }
  // Failures without an HTTP status and server errors are worth another poll. A 429 is not, and it
  // is recognized even inside a wrapped error.
  EXPECT_TRUE(retryablePoll(plainError("connection refused")));
  EXPECT_TRUE(retryablePoll(httpError(500, "x")));
  EXPECT_FALSE(retryablePoll(wrapError("w: ", httpError(429, "x"))));
}

TEST(Client, FindingApps) {
  // Trailing slashes are ignored on both sides, so "", "/" and "///" all mean the root, and p1 and
  // p2 serve the same path, where the first listed wins. Otherwise the paths must be equal,
  // including case: "/pre" does not find "/preview". An empty result means not found, so an entry
  // without an id counts as no match.
  const std::vector<managedApp> apps = {{"root", ""}, {"p1", "/preview/"}, {"p2", "/preview"}, {"", "/ghost"},
                                        {"case", "/Docs"}};
  EXPECT_EQ(findApp(apps, "/"), "root");
  EXPECT_EQ(findApp(apps, ""), "root");
  EXPECT_EQ(findApp(apps, "/preview"), "p1");
  EXPECT_EQ(findApp(apps, "/preview//"), "p1");
  EXPECT_EQ(findApp(apps, "/docs"), "");
  EXPECT_EQ(findApp(apps, "/ghost"), "");
  EXPECT_EQ(findApp(apps, "/pre"), "");
  EXPECT_EQ(findApp({{"slashes", "///"}}, ""), "slashes");
}

// The apps are listed first, and one is created only if none serves the path and creation is
// allowed. A 409 means the app may have appeared in the meantime, so the client lists once more:
// it takes the app if it is there now, reports the 409 if it is not, and reports the listing's own
// error if that fails.
TEST(Client, EnsureApp) {
  const std::string list = R"([{"appId":"a1","pathPrefix":"/other"}])";
  struct Case {
    const char* name;
    bool create;
    // Replies are served in turn. The row "409 and still missing" gives one list for two listings,
    // because the last reply repeats.
    std::vector<Reply> lists, creates;
    std::string id, error, code;
    int requests;
  } cases[] = {
      {"found", false, {{200, R"([{"appId":"a2","pathPrefix":"/pr-7/"}])"}}, {}, "a2", "", "", 1},
      {"missing, not allowed", false, {{200, list}}, {}, "", "no app serves /pr-7; pass --create-app to create it",
       "app_not_found", 1},
      {"null list", false, {{200, "null"}}, {}, "", "no app serves /pr-7; pass --create-app to create it",
       "app_not_found", 1},
      {"created", true, {{200, list}}, {{201, R"({"appId":"new"})"}}, "new", "", "", 2},
      {"409 then found", true, {{200, list}, {200, R"([{"appId":"raced","pathPrefix":"/pr-7"}])"}},
       {{409, R"({"message":"exists"})"}}, "raced", "", "", 3},
      {"409 and still missing", true, {{200, list}}, {{409, R"({"message":"exists"})"}}, "",
       "create app: exists (HTTP 409)", "deploy_failed", 3},
      {"409 then the listing fails", true, {{200, list}, {500, ""}}, {{409, ""}}, "", "list apps: HTTP 500",
       "deploy_failed", 3},
      {"403 at once", true, {{200, list}}, {{403, ""}}, "", "create app: HTTP 403", "deploy_failed", 2},
      {"list refused", false, {{403, R"({"message":"no"})"}}, {}, "", "list apps: no (HTTP 403)", "deploy_failed", 1},
      {"list not an array", false, {{200, "{}"}}, {}, "", "list apps: bad response: ", "deploy_failed", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.svc.script("GET /v1/apps", c.lists);
    f.svc.script("POST /v1/apps", c.creates);
    auto r = f.a.ensureApp("/pr-7", "/pr-7", c.create);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.id);
    } else {
      ASSERT_FALSE(r);
      // Compared as a prefix for the sake of the last row, where the decoder's words follow "bad
      // response: ".
      EXPECT_EQ(r.error().text().substr(0, c.error.size()), c.error);
      EXPECT_EQ(codeOf(r.error()), c.code);
    }
    const auto seen = f.svc.server.seen();
    // The exact count shows that nothing is tried again after a refusal and that no creation is
    // attempted without permission.
    EXPECT_EQ(static_cast<int>(seen.size()), c.requests);
    for (const auto& s : seen) {
      if (s.method == "POST") {
        EXPECT_EQ(s.body, R"({"name":"/pr-7","pathPrefix":"/pr-7"})");
      }
    }
  }
}

// The app's id is looked up by path in the listing, then deleted by that id. When no app serves
// the path the call succeeds with false and sends no DELETE. Only 204 counts as deleted; a 404 is
// an error, since the app had just been listed.
TEST(Client, DeleteApp) {
  struct Case {
    const char* name;
    std::string list;
    Reply del;
    bool deleted;
    std::string error;
    int requests;
  } cases[] = {
      {"deleted", R"([{"appId":"a b","pathPrefix":"/pr-3"}])", {204, ""}, true, "", 2},
      {"nothing to delete", R"([{"appId":"x","pathPrefix":"/other"}])", {204, ""}, false, "", 1},
      {"200 is an error", R"([{"appId":"x","pathPrefix":"/pr-3/"}])", {200, ""}, false, "delete app: HTTP 200", 2},
      {"404 is an error", R"([{"appId":"x","pathPrefix":"/pr-3"}])", {404, R"({"message":"gone"})"}, false,
       "delete app: gone (HTTP 404)", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.svc.script("GET /v1/apps", {{200, c.list}});
    // The listed id is either "a b" or "x" depending on the row, so both paths are scripted; the
    // first also shows that an id with a space arrives intact.
    f.svc.script("DELETE /v1/apps/a b", {c.del});
    f.svc.script("DELETE /v1/apps/x", {c.del});
    auto r = f.a.deleteApp("/pr-3");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.deleted);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
    const auto seen = f.svc.server.seen();
    ASSERT_EQ(static_cast<int>(seen.size()), c.requests);
    // With a single request there was only the listing, and no DELETE to look at.
    if (c.requests == 2) {
      EXPECT_EQ(seen[1].method, "DELETE");
      EXPECT_FALSE(seen[1].has("Content-Type"));
      EXPECT_EQ(seen[1].header("Authorization"), "Bearer tok");
    }
  }
}

}  // namespace
}  // namespace vt
