// What users publish stays published through an operator's bad day: a run
// of failed builds, names written in another case, archives whose two
// directories disagree. Each against the real vt-devservice process.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "build_info.h"
#include "platform/url.h"
#include "support/fixtures.h"
#include "support/process.h"
#include "support/rawzip.h"
#include "support/run.h"
#include "devservice/server.h"
#include "support/server.h"
#include "support/smalldisk.h"
#include "support/standin.h"

namespace vt {
namespace {

// GET `path` on the service: its status, 0 when there is no answer.
int statusOf(const testing::DevService& svc, const std::string& path) {
  httplib::Client c("127.0.0.1", svc.port());
  auto r = c.Get(path);
  return r ? r->status : 0;
}

// A release whose upload fails its check: an archive that is not one.
std::string failedRelease(testing::Releases& releases) {
  const auto created = releases.create();
  auto put = releases.client().Put(created.uploadPath, std::string("not a zip archive at all"), "application/zip");
  EXPECT_TRUE(put) << "no answer";
  EXPECT_EQ(releases.status(created.id)["status"], "failed");
  return created.id;
}

// Waits for the service's background removal to settle on `id`: true when
// its release answers `status` within a few seconds (ten at the most, for a
// machine busy with other tests).
bool settlesAt(const testing::DevService& svc, const std::string& id, int status) {
  for (int i = 0; i < 500; ++i) {
    if (statusOf(svc, "/r/" + id + "/") == status) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Retention counts good releases and failed ones apart: five failed builds
// after three good ones push none of the good ones out, and the one live
// before can still be published again. Failed releases beyond what is kept
// of them go on their own.
TEST(Durability, FailedReleasesNeverPushOutGoodOnes) {
  testing::DevService svc;
  testing::Releases releases(svc.port(), svc.token("keep.local"));
  std::vector<std::string> good;
  for (int i = 0; i < 3; ++i) {
    good.push_back(releases.upload({{"index.html", "<p>good " + std::to_string(i) + "</p>"}}));
    ASSERT_EQ(releases.publish(good.back()), 200);
  }
  std::vector<std::string> bad;
  for (int i = 0; i < 7; ++i) bad.push_back(failedRelease(releases));
  for (const std::string& id : good) EXPECT_TRUE(settlesAt(svc, id, 200)) << id;
  EXPECT_EQ(releases.publish(good[1]), 200) << "a rollback to the release live before";
  EXPECT_EQ(releases.publish(good[0]), 200);
  // The five newest failures are kept, with their reasons; the two oldest go.
  for (int i = 0; i < 7; ++i) {
    bool gone = false;
    for (int t = 0; t < 500 && !gone; ++t) {
      gone = releases.status(bad[i]).is_null();
      if (i >= 2 || gone) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(gone, i < 2) << bad[i];
  }

  // Beyond five good ones, the oldest go, but never the live one or the
  // one live before it.
  for (int i = 0; i < 6; ++i) {
    good.push_back(releases.upload({{"index.html", "<p>more " + std::to_string(i) + "</p>"}}));
    ASSERT_FALSE(good.back().empty());
  }
  ASSERT_EQ(releases.publish(good.back()), 200);  // live: good[8]; before it, good[0]
  // Five good ones kept besides the live one and the one before it (good[0]):
  // good[2] and good[3] were the oldest of the rest.
  for (size_t i : {2, 3}) EXPECT_TRUE(settlesAt(svc, good[i], 404)) << i;
  for (size_t i : {1, 4, 5, 6, 7, 8}) EXPECT_TRUE(settlesAt(svc, good[i], 200)) << i;
  EXPECT_TRUE(settlesAt(svc, good[0], 200)) << "the release live before the live one went";
  EXPECT_EQ(releases.publish(good[0]), 200);
}

// A site is a host name, kept and compared in one form: a preview made
// for Preview.Example.test is the one deleted as preview.example.test, and
// is served at either spelling. What is not a host name is refused where
// it enters, with a clear error.
TEST(Durability, SiteNamesAreHostNamesInAnyCase) {
  testing::DevService svc;
  const std::string mixed = svc.token("Preview.Example.test");
  testing::Releases asMixed(svc.port(), mixed);
  auto app = asMixed.client().Post("/v1/apps", asMixed.auth(), R"({"pathPrefix":"/pr-1"})", "application/json");
  ASSERT_TRUE(app && app->status == 201);
  const std::string appId = nlohmann::json::parse(app->body)["appId"];
  const std::string id = asMixed.upload({{"index.html", "<p>preview</p>"}}, appId);
  ASSERT_EQ(asMixed.publish(id, appId), 200);
  for (const char* site : {"preview.example.test", "PREVIEW.example.TEST", "preview.example.test."})
    EXPECT_EQ(statusOf(svc, std::string("/s/") + site + "/pr-1/"), 200) << site;

  // The token exchange names the site in its own case too; the preview is
  // found and deleted under the lower-case name, as vt-deploy's teardown
  // does it.
  const std::string exchanged = [&] {
    httplib::Client c("127.0.0.1", svc.port());
    auto r = c.Post("/v1/oidc/token",
                    "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange&subject_token=a.b.c"
                    "&subject_token_type=urn%3Aietf%3Aparams%3Aoauth%3Atoken-type%3Aid_token&site_host=preview.example.test",
                    "application/x-www-form-urlencoded");
    return r && r->status == 200 ? nlohmann::json::parse(r->body)["access_token"].get<std::string>() : std::string();
  }();
  ASSERT_FALSE(exchanged.empty());
  testing::Releases asLower(svc.port(), exchanged);
  auto gone = asLower.client().Delete("/v1/apps/" + appId, asLower.auth());
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 204) << gone->body;
  EXPECT_TRUE(settlesAt(svc, id, 404));
  EXPECT_EQ(statusOf(svc, "/s/preview.example.test/pr-1/"), 404);

  // Values that are no host names, refused by `token --site` and by the
  // exchange, each with the reason.
  for (const std::string bad : {"https://www.example.com", "www.example.com/app", "www.example.com:8080",
                                "www..example.com", "-www.example.com", ""}) {
    SCOPED_TRACE(bad);
    auto r = testing::runProcess(VT_DEVSERVICE_BIN, {"token", "--data", svc.dataDir().string(), "--site", bad}, {});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(bad.empty() ? "--site is required" : "is not a host name"), std::string::npos) << r.err;
    if (bad.empty()) continue;
    httplib::Client c("127.0.0.1", svc.port());
    auto x = c.Post("/v1/oidc/token",
                    "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange&subject_token=a.b.c"
                    "&subject_token_type=urn%3Aietf%3Aparams%3Aoauth%3Atoken-type%3Aid_token&site_host=" +
                        url::formEscape(bad),
                    "application/x-www-form-urlencoded");
    ASSERT_TRUE(x);
    EXPECT_EQ(x->status, 400);
    EXPECT_NE(x->body.find("\"error\":\"invalid_request\""), std::string::npos) << x->body;
    EXPECT_NE(x->body.find("is not a host name"), std::string::npos) << x->body;
  }
}

// An archive whose local headers say something else than its central
// directory, or that holds encrypted entries, would show each ZIP reader
// something else: Python's zipfile and unzip refuse it, and so does the
// stand-in, at check time, naming the entry.
TEST(Durability, ArchivesWhoseDirectoriesDisagreeAreRefused) {
  testing::DevService svc;
  testing::Releases releases(svc.port(), svc.token("zip.local"));
  const std::string page = "<p>" + std::string(200, 'x') + "</p>";
  const std::string whole = testing::archiveOf({testing::file("index.html", page)});
  const uint64_t dir = whole.size() - 22 - (46 + 10);  // one central header of a 10-byte name
  // Changes made to the archive's bytes: {offset, new bytes}.
  const auto patched = [&whole](std::vector<std::pair<uint64_t, std::string>> patches) {
    std::string b = whole;
    for (const auto& [at, bytes] : patches) b.replace(at, bytes.size(), bytes);
    return b;
  };
  const struct {
    const char* name;
    std::string archive, reason;
  } cases[] = {
      {"another name in the local header", patched({{30, "indeX.html"}}), "the local header of \"index.html\" names another entry"},
      {"another method in the local header", patched({{8, std::string("\0\0", 2)}}),
       "the local header of \"index.html\" has another method"},
      {"another size in the local header", patched({{22, std::string("\x01\x00\x00\x00", 4)}}),
       "the local header of \"index.html\" has another CRC-32 or size"},
      {"encrypted", patched({{6, std::string("\x01\x00", 2)}, {dir + 8, std::string("\x01\x00", 2)}}),
       "entry \"index.html\" is encrypted"},
  };
  ASSERT_EQ(whole.substr(dir, 4), "PK\x01\x02");
  testing::TempDir d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = d.write("case.zip", c.archive).string();
    // Readers that go by the central directory (unzip, Python's zipfile,
    // 7-Zip) and one that streams by the local headers (bsdtar reading a
    // pipe): some refuse it, or read other bytes than the page.
    const std::vector<std::string> readers = {
        "unzip -tqq " + path,
        "python3 -c 'import sys, zipfile; sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() is not None)' " + path,
        "7z t -pnone " + path,
        "test \"$(bsdtar -xOf - < " + path + " 2>/dev/null)\" = '" + page + "'",
    };
    int refused = 0;
    for (const std::string& reader : readers)
      refused += testing::shell(reader + " </dev/null >/dev/null 2>&1").first != 0;
    EXPECT_GE(refused, 2) << "real readers take it";
    const auto created = releases.create();
    ASSERT_TRUE(releases.client().Put(created.uploadPath, c.archive, "application/zip"));
    const auto st = releases.status(created.id);
    EXPECT_EQ(st["status"], "failed");
    EXPECT_NE(st["failureReason"].get<std::string>().find(c.reason), std::string::npos) << st;
  }
  // The untouched archive goes live.
  EXPECT_FALSE(releases.upload({{"index.html", page}}).empty());
}

// A release whose archive was cut short (a damaged disk, a truncation) is
// never served as if whole: a file it no longer holds answers 503 at once
// with the reason, never a 200 with a short body or a wait; after a
// restart the release is found damaged before any request and named in
// the log.
TEST(Durability, ADamagedReleaseIsNeverServedAsWhole) {
  testing::TempDir logs;
  const std::string log = logs.str() + "/service.log";
  testing::DevServiceOptions o;
  o.prelude = "exec 2>>" + log;
  testing::DevService svc(o);
  testing::Releases releases(svc.port(), svc.token("cut.local"));
  const std::string noise = testing::randomBytes(size_t{1} << 20, 5);
  const std::string id = releases.upload({{"index.html", "<p>home</p>"}, {"noise.bin", noise}});
  ASSERT_EQ(releases.publish(id), 200);
  httplib::Client c("127.0.0.1", svc.port());
  c.set_read_timeout(5, 0);
  auto whole = c.Get("/s/cut.local/noise.bin");
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->body, noise);

  // Both files the release serves from are cut: the archive and the copy
  // its compressed files were inflated into when it was checked.
  const auto folder = svc.dataDir() / "releases" / id;
  ASSERT_TRUE(std::filesystem::exists(folder / "inflated.bin"));
  std::filesystem::resize_file(folder / "site.zip", 300000);
  std::filesystem::resize_file(folder / "inflated.bin", 200000);
  const auto t0 = std::chrono::steady_clock::now();
  auto cut = c.Get("/s/cut.local/noise.bin");
  ASSERT_TRUE(cut) << "no answer";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(cut->status, 503);
  EXPECT_NE(cut->body.find("release " + id + " is damaged: its archive is 300000 bytes"), std::string::npos) << cut->body;
  EXPECT_EQ(cut->body.find(svc.dataDir().string()), std::string::npos) << cut->body;
  // A HEAD, which reads nothing, says the same as a GET.
  auto head = c.Head("/s/cut.local/noise.bin");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 503);

  // Named at the next start, before any request.
  const auto namings = [&] {
    const std::string text = testing::readFile(log), what = "Z release " + id + " is damaged";
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const size_t before = namings();
  svc.restartWith({});
  EXPECT_EQ(namings(), before + 1) << testing::readFile(log);
  httplib::Client again("127.0.0.1", svc.port());
  for (const char* path : {"/s/cut.local/", "/s/cut.local/noise.bin", "/r/"}) {
    auto r = again.Get(path == std::string("/r/") ? "/r/" + id + "/" : std::string(path));
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 503) << path;
    EXPECT_NE(r->body.find("is damaged"), std::string::npos) << r->body;
  }

  // An archive whose files a tool stored as they are (zip -0): a small one
  // is read whole out of the archive as it is asked for, and a read that
  // comes up short answers 503 the same way.
  testing::TempDir stored;
  stored.write("index.html", "<p>stored</p>");
  stored.write("small.txt", std::string(20000, 's'));
  ASSERT_EQ(testing::shell("cd " + stored.str() + " && zip -q -0 site.zip index.html small.txt").first, 0);
  testing::Releases zero(svc.port(), svc.token("zero.local"));
  const auto made = zero.create();
  auto put = zero.client().Put(made.uploadPath, testing::readFile(stored.path() / "site.zip"), "application/zip");
  ASSERT_TRUE(put && put->status == 200) << (put ? put->body : "no answer");
  ASSERT_EQ(zero.publish(made.id), 200);
  auto small = again.Get("/s/zero.local/small.txt");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, std::string(20000, 's'));
  std::filesystem::resize_file(svc.dataDir() / "releases" / made.id / "site.zip", 10000);
  auto shortened = again.Get("/s/zero.local/small.txt");
  ASSERT_TRUE(shortened);
  EXPECT_EQ(shortened->status, 503);
  EXPECT_NE(shortened->body.find("release " + made.id + " is damaged: its archive is 10000 bytes"), std::string::npos)
      << shortened->body;
}

// Records lost or replaced (a database emptied, its write-ahead log lost
// after a crash) cost no published site: release folders the records do
// not know are set aside under orphans/ and named in the log, never
// deleted; records that cannot be read at all stop the start, and touch
// nothing.
TEST(Durability, RecordsLostNeverCostTheReleases) {
  const struct {
    const char* name;
    int stopSignal;
    std::function<void(const std::filesystem::path& db)> lose;
  } cases[] = {
      {"the database emptied", SIGTERM,
       [](const std::filesystem::path& db) {
         std::filesystem::resize_file(db, 0);
         std::filesystem::remove(db.string() + "-wal");
       }},
      {"the write-ahead log lost after a crash", SIGKILL,
       [](const std::filesystem::path& db) { std::filesystem::remove(db.string() + "-wal"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir logs;
    testing::DevServiceOptions o;
    o.prelude = "exec 2>>" + logs.str() + "/service.log";
    testing::DevService svc(o);
    testing::Releases releases(svc.port(), svc.token("lost.local"));
    const std::string id = releases.upload({{"index.html", "<p>published</p>"}});
    ASSERT_EQ(releases.publish(id), 200);
    svc.stop(c.stopSignal);
    c.lose(svc.dataDir() / "vt-devservice.db");
    svc.start();
    EXPECT_TRUE(std::filesystem::exists(svc.dataDir() / "orphans" / id / "site.zip"));
    EXPECT_FALSE(std::filesystem::exists(svc.dataDir() / "releases" / id));
    EXPECT_NE(testing::readFile(logs.path() / "service.log")
                  .find("the release folder " + id + " has no record; set aside in " +
                        (svc.dataDir() / "orphans" / id).string()),
              std::string::npos)
        << testing::readFile(logs.path() / "service.log");
  }

  // Records that are not a database: the service says so and does not
  // start; the release stays where it was.
  testing::DevService svc;
  testing::Releases releases(svc.port(), svc.token("lost.local"));
  const std::string id = releases.upload({{"index.html", "<p>published</p>"}});
  ASSERT_EQ(releases.publish(id), 200);
  svc.stop(SIGTERM);
  testing::TempDir scratch;
  const auto db = svc.dataDir() / "vt-devservice.db";
  std::ofstream(db, std::ios::binary | std::ios::trunc) << std::string(8192, 'x');
  auto r = testing::runProcess(VT_DEVSERVICE_BIN, {"--port", "0", "--data", svc.dataDir().string()}, {});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("vt-devservice: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("not a database"), std::string::npos) << r.err;
  EXPECT_TRUE(std::filesystem::exists(svc.dataDir() / "releases" / id / "site.zip"));
}

// A full disk is a failure with its reason: an upload that cannot be kept,
// and one whose check cannot write what it must, each end failed with "not
// enough disk space", nothing of them stays, and once there is room again
// the next deploy goes through, without a restart. The client whose upload
// could not be kept hears so, 507 with the reason, once it has sent its
// body, and vt-deploy says it in plain words.
TEST(Durability, AFullDiskFailsWithItsReasonAndRecovers) {
  testing::SmallDisk disk("24m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why();
  testing::DevServiceOptions o;
  o.dataParent = disk.str();
  testing::DevService svc(o);
  testing::Releases releases(svc.port(), svc.token("full.local"));
  ASSERT_EQ(releases.publish(releases.upload({{"index.html", "<p>before</p>"}})), 200);
  disk.fillLeaving(size_t{2} << 20);

  // 3 MiB that do not compress: the upload itself does not fit. Then 12 MiB
  // of zeros, a small upload whose check must write them out inflated.
  const struct {
    const char* name;
    std::string archive;
    bool refusedWhileSent;
  } cases[] = {
      {"an upload larger than the room left", testing::zipOf({{"noise.bin", testing::randomBytes(3u << 20, 3)}}), true},
      {"a check that must write more than the room left", testing::zipOf({{"zeros.bin", std::string(12u << 20, '\0')}}),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto created = releases.create();
    auto put = releases.client().Put(created.uploadPath, c.archive, "application/zip");
    // The client that heard an answer hears the disk's, never a deletion.
    if (put) {
      EXPECT_EQ(put->body.find("was deleted"), std::string::npos) << put->body;
    }
    if (c.refusedWhileSent) {
      ASSERT_TRUE(put) << "no answer: " << httplib::to_string(put.error());
      EXPECT_EQ(put->status, 507);
      EXPECT_NE(put->body.find("not enough disk space to keep release " + created.id), std::string::npos) << put->body;
    }
    const auto st = releases.status(created.id);
    ASSERT_TRUE(st.is_object());
    EXPECT_EQ(st["status"], "failed") << st;
    EXPECT_NE(st.value("failureReason", "").find("not enough disk space to keep release " + created.id),
              std::string::npos)
        << st;
    EXPECT_FALSE(std::filesystem::exists(svc.dataDir() / "releases" / created.id));
    EXPECT_TRUE(std::filesystem::is_empty(svc.dataDir() / "uploads"));
  }
  // As a user runs it: a folder of 3 MiB that does not compress.
  testing::TempDir site;
  site.write("index.html", "<p>full</p>");
  site.write("noise.bin", testing::randomBytes(3u << 20, 4));
  auto r = testing::runProcess(testing::vtDeployBin(), {"--yes", site.str()},
                               {{"VANTREEL_TOKEN", svc.token("full.local")}});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("upload failed: HTTP 507\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("not enough disk space to keep the upload"), std::string::npos) << r.err;
  disk.makeRoom();
  const std::string after = releases.upload({{"index.html", "<p>after</p>"}, {"zeros.bin", std::string(12u << 20, '\0')}});
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(releases.publish(after), 200);
  EXPECT_EQ(statusOf(svc, "/s/full.local/zeros.bin"), 200);
}

// The head of each reply in `raw` (pipelined replies, bodies skipped by
// their Content-Length, none for HEAD and 304), its Date line left out.
std::vector<std::string> headsOf(const std::string& raw, const std::vector<bool>& bodiless) {
  std::vector<std::string> heads;
  for (size_t at = 0, i = 0; at < raw.size() && i < bodiless.size(); ++i) {
    const size_t end = raw.find("\r\n\r\n", at);
    if (end == std::string::npos) break;
    std::string head;
    uint64_t length = 0;
    for (size_t line = at; line < end;) {
      const size_t eol = std::min(raw.find("\r\n", line), end);
      const std::string l = raw.substr(line, eol - line);
      if (!l.starts_with("Date: ")) head += l + "\n";
      if (l.starts_with("Content-Length: ")) length = std::stoull(l.substr(16));
      line = eol + 2;
    }
    heads.push_back(head);
    at = end + 4 + (bodiless[i] ? 0 : length);
  }
  return heads;
}

// HEAD says exactly what GET says, and a 304 says no length other than the
// content's own (RFC 9110, sections 9.3.2 and 8.6) and has no body: the
// next request on the connection is read where it starts. Each over one
// raw connection; and curl, Python and cpp-httplib read the 304 right.
TEST(StandInHttp, HeadAndNotModifiedSayWhatGetWould) {
  testing::DevService svc;
  testing::Releases releases(svc.port(), svc.token("http.local"));
  const std::string page = "<p>" + std::string(3000, 'p') + "</p>";
  ASSERT_EQ(releases.publish(releases.upload({{"index.html", page},
                                              {"noise.bin", testing::randomBytes(70000, 2)},
                                              {"big.txt", std::string(6u << 20, 'z')},
                                              {"docs/a.html", "<p>a</p>"}})),
            200);
  const std::string host = "Host: 127.0.0.1\r\n";
  for (const std::string path : {"/s/http.local/", "/s/http.local/noise.bin", "/s/http.local/big.txt",
                                 "/s/http.local/docs", "/s/http.local/missing.html"}) {
    SCOPED_TRACE(path);
    const std::string get = "GET " + path + " HTTP/1.1\r\n" + host + "\r\n";
    const std::string head = "HEAD " + path + " HTTP/1.1\r\n" + host + "\r\n";
    const auto heads = headsOf(testing::rawExchange(svc.port(), get + head + "GET " + path + " HTTP/1.1\r\n" + host +
                                                                    "Connection: close\r\n\r\n"),
                               {false, true, false});
    ASSERT_EQ(heads.size(), 3u);
    EXPECT_EQ(heads[0], heads[1]);
    // The third is read where it starts: the same status as the first.
    EXPECT_EQ(heads[2].substr(0, heads[2].find('\n')), heads[0].substr(0, heads[0].find('\n')));
  }
  // A 304 for each kind of file: its length, if it says one, is the file's.
  for (const auto& [path, size] : std::vector<std::pair<std::string, size_t>>{
           {"/s/http.local/", page.size()}, {"/s/http.local/noise.bin", 70000}, {"/s/http.local/big.txt", 6u << 20}}) {
    SCOPED_TRACE(path);
    httplib::Client c("127.0.0.1", svc.port());
    const std::string etag = c.Get(path)->get_header_value("ETag");
    const std::string raw = testing::rawExchange(
        svc.port(), "GET " + path + " HTTP/1.1\r\n" + host + "If-None-Match: " + etag + "\r\n\r\nGET " + path +
                        " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    ASSERT_TRUE(raw.starts_with("HTTP/1.1 304 ") || raw.starts_with("HTTP/1.0 304 ")) << raw.substr(0, 200);
    const std::string first = raw.substr(0, raw.find("\r\n\r\n"));
    const auto length = first.find("Content-Length: ");
    if (length != std::string::npos) {
      EXPECT_EQ(first.substr(length + 16, first.find("\r\n", length) - length - 16), std::to_string(size)) << first;
    }
    // Nothing follows the head but the next reply, or the end of the
    // connection it said it would close.
    const std::string rest = raw.substr(first.size() + 4);
    if (first.find("\r\nConnection: close") != std::string::npos) {
      EXPECT_EQ(rest, "") << raw;
    } else {
      EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 OK\r\n")) << raw;
    }
    // curl and Python's http.client: the 304, then the page on their next
    // request, without a wait.
    const std::string url = "http://127.0.0.1:" + std::to_string(svc.port()) + path;
    auto [curlRc, codes] = testing::shell("curl -s -o /dev/null -m 5 -w '%{http_code} ' -H 'If-None-Match: " + etag +
                                          "' " + url + " --next -s -o /dev/null -m 5 -w '%{http_code} ' " + url);
    EXPECT_EQ(codes, "304 200 ") << curlRc;
    auto [pyRc, pyOut] = testing::shell(
        "python3 -c 'import http.client as h, sys; c = h.HTTPConnection(\"127.0.0.1\", " + std::to_string(svc.port()) +
        ", timeout=5)\nfor tag in sys.argv[1:]:\n  c.request(\"GET\", \"" + path +
        "\", headers={\"If-None-Match\": tag}); r = c.getresponse(); print(r.status, len(r.read()))' '" + etag +
        "' nothing 2>&1");
    EXPECT_EQ(pyOut, "304 0\n200 " + std::to_string(size) + "\n") << pyRc;
  }
}

// A handler that throws, at once or once the body is in, answers its
// request with 500, and the server goes on serving.
TEST(StandInHttp, AHandlerThatThrowsIsA500) {
  dev::HttpServer::Options o;
  auto server = dev::HttpServer::start(o, [](const dev::HttpRequest& req) -> dev::Begin {
    if (req.path == "/throw") throw std::runtime_error("a fault");
    if (req.path == "/throw-later")
      return dev::Begin{std::nullopt, dev::bufferedBody(1024, [](std::string) -> dev::HttpResponse {
                          throw std::logic_error("a later fault");
                        })};
    return dev::Begin{dev::messageResponse(200, "fine"), nullptr};
  });
  ASSERT_TRUE(server) << server.error().text();
  const int port = (*server)->port();
  for (const std::string request : {"GET /throw HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                    "POST /throw-later HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}"}) {
    const std::string raw = testing::rawExchange(port, request);
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 500 ")) << raw;
    EXPECT_NE(raw.find("the service failed to handle the request"), std::string::npos) << raw;
  }
  httplib::Client c("127.0.0.1", port);
  auto again = c.Get("/fine");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

}  // namespace
}  // namespace vt
