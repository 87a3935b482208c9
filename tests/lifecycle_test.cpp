// Deletion and failure leave nothing behind: an app deleted while one of
// its releases is checked, an upload the disk refuses, and releases made
// but never uploaded, each against the real process and its data folder.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/process.h"
#include "support/standin.h"

namespace vt {
namespace {

using Clock = std::chrono::steady_clock;

// The names in a folder of the data folder.
std::vector<std::string> namesIn(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

// An archive that takes a moment to check: many small files.
std::map<std::string, std::string> manyFiles(int n) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < n; ++i) files["d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".html"] = "<p>x</p>";
  return files;
}

// An app deleted while its release is being checked: the upload is answered
// as failed, the release is gone from the records, and nothing of it stays
// on disk.
TEST(Lifecycle, DeletingAnAppWhileItsUploadIsCheckedLeavesNothing) {
  testing::DevService svc;
  testing::Releases releases(svc.port(), svc.token("del.local"));
  auto c = releases.client();
  auto app = c.Post("/v1/apps", releases.auth(), R"({"pathPrefix":"/preview/pr-1"})", "application/json");
  ASSERT_TRUE(app && app->status == 201);
  const std::string appId = nlohmann::json::parse(app->body)["appId"];
  const auto created = releases.create(appId);
  const std::string archive = testing::zipOf(manyFiles(60000));
  int putStatus = -1;
  std::string putBody;
  std::thread uploader([&] {
    auto u = releases.client();
    u.set_read_timeout(60, 0);
    if (auto put = u.Put(created.uploadPath, archive, "application/zip")) {
      putStatus = put->status;
      putBody = put->body;
    }
  });
  const auto until = Clock::now() + std::chrono::seconds(30);
  bool caught = false;
  while (!caught && Clock::now() < until) {
    const auto st = releases.status(created.id);
    caught = st.is_object() && st["status"] == "extracting";
    if (!caught) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto deleted = c.Delete("/v1/apps/" + appId, releases.auth());
  uploader.join();
  ASSERT_TRUE(caught) << "the release was never seen being checked";
  ASSERT_TRUE(deleted && deleted->status == 204);
  EXPECT_EQ(putStatus, 409) << putBody;
  EXPECT_NE(putBody.find("release " + created.id + " was deleted"), std::string::npos) << putBody;
  EXPECT_TRUE(releases.status(created.id).is_null());
  // Removal runs off the request's path: give it a moment.
  for (int i = 0; i < 100 && !namesIn(svc.dataDir() / "releases").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(namesIn(svc.dataDir() / "releases"), std::vector<std::string>{});
  EXPECT_EQ(namesIn(svc.dataDir() / "uploads"), std::vector<std::string>{});
}

// An upload the disk refuses fails its release with a reason that names the
// release, never the service's own paths, and leaves nothing behind.
TEST(Lifecycle, AFailedUploadNamesTheReleaseNotThePath) {
  testing::DevServiceOptions limited;
  // Files of at most 8 MiB; the signal that would end the process at the
  // limit is ignored, so the write fails instead, as on a full disk.
  limited.prelude = "trap '' XFSZ; ulimit -f 8192";
  testing::DevService svc(limited);
  testing::Releases releases(svc.port(), svc.token("full.local"));
  const auto created = releases.create();
  std::string noise(12u << 20, '\0');
  uint32_t x = 7;
  for (char& ch : noise) ch = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  // The service answers as soon as the write fails; this client may not
  // hear it while it is still sending, so the release's status tells.
  auto put = releases.client().Put(created.uploadPath, testing::zipOf({{"big.bin", noise}}), "application/zip");
  if (put) {
    EXPECT_EQ(put->status, 500);
  }
  const auto st = releases.status(created.id);
  ASSERT_TRUE(st.is_object());
  EXPECT_EQ(st["status"], "failed");
  const std::string reason = st["failureReason"];
  EXPECT_NE(reason.find("the upload of " + created.id), std::string::npos) << reason;
  EXPECT_EQ(reason.find(svc.dataDir().string()), std::string::npos) << reason;
  EXPECT_EQ(reason.find("/uploads/"), std::string::npos) << reason;
  EXPECT_EQ(namesIn(svc.dataDir() / "uploads"), std::vector<std::string>{});
}

// Releases made but never uploaded are forgotten once they are older than
// the service keeps them (an hour by default), so a token's holder cannot
// grow the records without end; the others stay.
TEST(Lifecycle, ReleasesNeverUploadedAreForgotten) {
  testing::DevServiceOptions o;
  o.extraArgs = {"--forget-unused-after", "2s"};
  testing::DevService svc(o);
  testing::Releases releases(svc.port(), svc.token("idle.local"));
  std::vector<std::string> unused;
  for (int i = 0; i < 20; ++i) unused.push_back(releases.create().id);
  const std::string kept = releases.upload({{"index.html", "<p>kept</p>"}});
  ASSERT_EQ(releases.publish(kept), 200);
  ASSERT_TRUE(releases.status(unused.front()).is_object());
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < until && !releases.status(unused.back()).is_null())
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const auto& id : unused) EXPECT_TRUE(releases.status(id).is_null()) << id;
  EXPECT_EQ(releases.status(kept)["status"], "published");
}

}  // namespace
}  // namespace vt
