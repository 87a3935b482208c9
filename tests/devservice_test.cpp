// vt-devservice: its archive reader against crafted archives, and the
// service itself as a real process, attacked and used as a local host.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "deployer/platform/json.h"
#include "deployer/platform/text.h"
#include "deployer/token.h"
#include "deployer/zip.h"
#include "devservice/extract.h"
#include "support/process.h"
#include "support/run.h"

namespace vt {
namespace {

using testing::TempDir;

// Little-endian bytes, for archives no writer would make.
struct Raw {
  std::string b;
  Raw& u16(uint64_t v) { return put(v, 2); }
  Raw& u32(uint64_t v) { return put(v, 4); }
  Raw& u64(uint64_t v) { return put(v, 8); }
  Raw& bytes(std::string_view s) {
    b.append(s);
    return *this;
  }
  Raw& put(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
};

std::string rawDeflate(const std::string& in) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

uint32_t crcOf(const std::string& s) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

struct Member {
  std::string name, data;  ///< data as stored (compressed for method 8)
  uint16_t method = 8;
  uint32_t crc = 0;
  uint64_t size = 0;       ///< declared uncompressed size
  std::string extra;       ///< central extra field, as given
  uint64_t compressed32 = UINT64_MAX, size32 = UINT64_MAX, offset32 = UINT64_MAX;  ///< overrides
};

// Local headers and data, a central directory and an end record.
std::string archiveOf(const std::vector<Member>& members) {
  Raw r;
  std::vector<uint64_t> offsets;
  for (const auto& m : members) {
    offsets.push_back(r.b.size());
    r.u32(0x04034B50).u16(20).u16(0).u16(m.method).u16(0).u16(0).u32(m.crc).u32(m.data.size()).u32(m.size)
        .u16(m.name.size()).u16(0).bytes(m.name).bytes(m.data);
  }
  const uint64_t dir = r.b.size();
  for (size_t i = 0; i < members.size(); ++i) {
    const auto& m = members[i];
    r.u32(0x02014B50).u16(20).u16(20).u16(0).u16(m.method).u16(0).u16(0).u32(m.crc)
        .u32(m.compressed32 != UINT64_MAX ? m.compressed32 : m.data.size())
        .u32(m.size32 != UINT64_MAX ? m.size32 : m.size)
        .u16(m.name.size()).u16(m.extra.size()).u16(0).u16(0).u16(0).u32(0)
        .u32(m.offset32 != UINT64_MAX ? m.offset32 : offsets[i])
        .bytes(m.name).bytes(m.extra);
  }
  const uint64_t dirSize = r.b.size() - dir;
  r.u32(0x06054B50).u16(0).u16(0).u16(members.size()).u16(members.size()).u32(dirSize).u32(dir).u16(0);
  return r.b;
}

Member file(const std::string& name, const std::string& content) {
  Member m;
  m.name = name;
  m.data = rawDeflate(content);
  m.crc = crcOf(content);
  m.size = content.size();
  return m;
}

TEST(Extract, CraftedArchivesAreRefusedAndLeaveNothing) {
  // The 70-byte archive: an end record and one central entry whose extra
  // field claims a zip64 block it does not hold.
  const std::string claimsZip64 =
      Raw().u32(0x02014B50).u16(20).u16(45).u16(0).u16(8).u16(0).u16(0).u32(0).u32(0xFFFFFFFF).u32(0xFFFFFFFF)
          .u16(1).u16(4).u16(0).u16(0).u16(0).u32(0).u32(0xFFFFFFFF).bytes("a").u16(1).u16(24)
          .u32(0x06054B50).u16(0).u16(0).u16(1).u16(1).u32(51).u32(0).u16(0).b;
  ASSERT_LE(claimsZip64.size(), 80u);

  Member one = file("one.txt", "x");
  one.size32 = 0xFFFFFFFF;
  one.extra = Raw().u16(1).u16(8).u64(1).b;
  Member huge = file("huge.txt", "y");
  huge.size32 = 0xFFFFFFFF;
  huge.extra = Raw().u16(1).u16(8).u64(UINT64_MAX).b;

  Member twoGiB = file("big.bin", "hi");
  twoGiB.size = 0x7FFFFFFF;
  Member bomb = file("bomb.txt", std::string(4 << 20, '\0'));
  bomb.size = 1000;
  Member badCRC = file("crc.txt", "hello");
  badCRC.crc ^= 1;
  Member method12 = file("m.txt", "hello");
  method12.method = 12;
  Member farOffset = file("far.txt", "hello");
  farOffset.offset32 = 1 << 30;
  Member longExtra = file("x.txt", "hello");
  longExtra.extra = Raw().u16(0x5455).u16(40).u32(0).b;

  const std::string good = archiveOf({file("index.html", "<p>hi</p>"), file("a/b.css", "b{}")});
  struct Case {
    const char* name;
    std::string archive, reason;
  } cases[] = {
      {"zip64 extra field it does not hold", claimsZip64, "extra field runs past its header"},
      {"extra field past its own header", archiveOf({longExtra}), "extra field runs past its header"},
      {"sizes that wrap around to zero", archiveOf({one, huge}), "archive expands beyond the release size limit"},
      {"2 GiB declared, a few bytes given", archiveOf({twoGiB}), "size mismatch in \"big.bin\""},
      {"inflates past its declared size", archiveOf({bomb}), "size mismatch in \"bomb.txt\""},
      {"CRC that does not match", archiveOf({badCRC}), "CRC mismatch in \"crc.txt\""},
      {"unknown method", archiveOf({method12}), "unsupported compression method 12"},
      {"local header out of range", archiveOf({farOffset}), "bad local header for \"far.txt\""},
      {"cut in half", good.substr(0, good.size() / 2), "no end of central directory"},
      {"too short", "PK", "too short"},
      {"name escaping the release", archiveOf({file("../up.txt", "x")}), "entry name escapes the release"},
      {"absolute name", archiveOf({file("/etc/x", "x")}), "absolute entry name"},
      {"backslash", archiveOf({file("a\\b", "x")}), "entry name holds a backslash"},
      {"the same name twice", archiveOf({file("a.txt", "1"), file("a.txt", "2")}), "file exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string dest = d.str() + "/release";
    auto s = dev::extractZip(c.archive, dest);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().text().find(c.reason), std::string::npos) << s.error().text();
    EXPECT_FALSE(std::filesystem::exists(dest)) << "a refused archive left files behind";
  }
  TempDir d;
  ASSERT_TRUE(dev::extractZip(good, d.str() + "/ok"));
  EXPECT_EQ(testing::readFile(d.path() / "ok/a/b.css"), "b{}");
}

TEST(Extract, OurOwnArchivesIncludingStoredAndStreamedEntries) {
  TempDir site;
  std::string text;
  while (text.size() < (5u << 20)) text += "body { color: red; } /* " + std::to_string(text.size()) + " */\n";
  std::string noise(5u << 20, '\0');
  uint32_t x = 1;
  for (char& ch : noise) ch = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  site.write("big.css", text);
  site.write("media/clip.mp4", noise);
  site.write("empty.txt", "");
  auto zip = zipDir(site.str(), fs::realFileSystem());
  ASSERT_TRUE(zip);
  TempDir out;
  ASSERT_TRUE(dev::extractZip(zip->view(), out.str() + "/r"));
  EXPECT_EQ(testing::readFile(out.path() / "r/big.css"), text);
  EXPECT_EQ(testing::readFile(out.path() / "r/media/clip.mp4"), noise);
  EXPECT_TRUE(std::filesystem::exists(out.path() / "r/empty.txt"));
}

std::vector<std::string> argsWithData(const TempDir& d, std::vector<std::string> args) {
  args.insert(args.end(), {"--data", d.str()});
  return args;
}

TEST(DevService, BadOptionsAndABusyPort) {
  testing::DevService running;
  TempDir d;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"--port", "abc"}, 2, "vt-devservice: --port takes a number from 0 to 65535, not \"abc\"\n"},
      {{"--port", "70000"}, 2, "vt-devservice: --port takes a number from 0 to 65535, not \"70000\"\n"},
      {{"--port", "-1"}, 2, "--port takes a number"},
      {{"--max-uploads", "0"}, 2, "--max-uploads takes a number from 1 to 999"},
      {{"--public-url", "ftp://x"}, 2, "--public-url takes an http or https URL"},
      {{"--bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"token", "--site", "s", "--endpoint", "http://x/v1/releases", "--lifetime", "soon"}, 2,
       "--lifetime takes a duration"},
      {{"--port", std::to_string(running.port())}, 1,
       "vt-devservice: cannot listen on 127.0.0.1:" + std::to_string(running.port())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    const auto r = testing::runProcess(VT_DEVSERVICE_BIN, argsWithData(d, c.args), {}, "", std::chrono::seconds(10));
    EXPECT_EQ(r.code, c.code);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // The running one still answers.
  httplib::Client probe("127.0.0.1", running.port());
  auto res = probe.Get("/v1/apps");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
}

TEST(DevService, TokenLifetime) {
  testing::DevService svc;
  TempDir d;
  const auto plain = testing::runProcess(VT_DEVSERVICE_BIN, {"token", "--data", svc.dataDir().string(), "--site", "s"}, {});
  EXPECT_EQ(plain.code, 0);
  EXPECT_EQ(plain.err, "vt-devservice token: valid for 15 minutes (--lifetime sets another)\n");
  const auto longer = testing::runProcess(
      VT_DEVSERVICE_BIN, {"token", "--data", svc.dataDir().string(), "--site", "s", "--lifetime", "12h"}, {});
  EXPECT_EQ(longer.code, 0);
  EXPECT_EQ(longer.err, "vt-devservice token: valid for 12 hours (--lifetime sets another)\n");
  const std::string token = longer.out.substr(0, longer.out.size() - 1);
  const auto payload = text::base64urlDecode(token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1));
  ASSERT_TRUE(payload);
  const auto claims = nlohmann::json::parse(*payload);
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(static_cast<double>(claims["exp"].get<long long>() - now), 12 * 3600, 60);
}

// Deploys `site` with the real binary and gives the release id and live URL.
std::pair<std::string, std::string> deploy(const testing::DevService& svc, const std::string& site,
                                           const std::string& folder) {
  const auto r = testing::runProcess(VT_DEPLOY_BIN, {"--json", "--yes", folder}, {{"VANTREEL_TOKEN", svc.token(site)}});
  EXPECT_EQ(r.code, 0) << r.err;
  const auto j = nlohmann::json::parse(r.out, nullptr, false);
  if (!j.is_object() || !j.contains("url")) return {"", ""};
  return {j["releaseId"], j["url"]};
}

TEST(DevService, ServesSitesAsAStaticHost) {
  testing::DevService svc;
  TempDir site;
  site.write("index.html", "<p>home</p>");
  site.write("docs/index.html", "<p>docs</p>");
  const std::vector<std::pair<std::string, std::string>> typed = {
      {"a.html", "text/html; charset=utf-8"}, {"a.css", "text/css; charset=utf-8"},
      {"a.js", "text/javascript; charset=utf-8"}, {"a.mjs", "text/javascript; charset=utf-8"},
      {"a.json", "application/json"}, {"a.js.map", "application/json"}, {"a.svg", "image/svg+xml"},
      {"a.png", "image/png"}, {"a.jpg", "image/jpeg"}, {"a.JPEG", "image/jpeg"}, {"a.gif", "image/gif"},
      {"a.webp", "image/webp"}, {"a.avif", "image/avif"}, {"favicon.ico", "image/vnd.microsoft.icon"},
      {"a.woff", "font/woff"}, {"a.woff2", "font/woff2"}, {"a.ttf", "font/ttf"}, {"a.otf", "font/otf"},
      {"a.txt", "text/plain; charset=utf-8"}, {"a.xml", "application/xml"}, {"a.pdf", "application/pdf"},
      {"a.wasm", "application/wasm"}, {"a.mp4", "video/mp4"}, {"a.webm", "video/webm"},
      {"a.unknown", "application/octet-stream"}, {"noext", "application/octet-stream"},
  };
  for (const auto& [name, type] : typed) site.write("t/" + name, name);
  // Larger than any JSON request: the upload streams past that limit, and
  // the file streams back out.
  std::string video(3u << 20, '\0');
  uint32_t x = 7;
  for (char& ch : video) ch = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  site.write("media/clip.webm", video);
  const auto [releaseId, live] = deploy(svc, "docs.local", site.str());
  ASSERT_EQ(live, svc.base() + "/s/docs.local/");

  httplib::Client c("127.0.0.1", svc.port());
  auto clip = c.Get("/s/docs.local/media/clip.webm");
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->body, video);
  EXPECT_EQ(clip->get_header_value("Content-Type"), "video/webm");
  for (const auto& [name, type] : typed) {
    auto res = c.Get("/s/docs.local/t/" + name);
    ASSERT_TRUE(res) << name;
    EXPECT_EQ(res->status, 200) << name;
    EXPECT_EQ(res->get_header_value("Content-Type"), type) << name;
    EXPECT_EQ(res->body, name);
  }
  struct Case {
    std::string path;
    int status;
    std::string location, bodyHas, type;
  } cases[] = {
      {"/s/docs.local/docs?x=1&y=2", 301, "/s/docs.local/docs/?x=1&y=2", "", ""},
      {"/s/docs.local/docs", 301, "/s/docs.local/docs/", "", ""},
      {"/s/docs.local/docs/", 200, "", "<p>docs</p>", "text/html; charset=utf-8"},
      {"/s/docs.local", 301, "/s/docs.local/", "", ""},
      {"/s/docs.local/", 200, "", "<p>home</p>", "text/html; charset=utf-8"},
      {"/s/docs.local/missing.html", 404, "", "404 Not Found", "text/html; charset=utf-8"},
      {"/s/other.local/", 404, "", "404 Not Found", "text/html; charset=utf-8"},
      {"/s/docs.local/index.html%00.css", 400, "", "bad path", ""},
      {"/s/docs.local/%00", 400, "", "bad path", ""},
      {"/r/" + releaseId + "/docs/", 200, "", "<p>docs</p>", "text/html; charset=utf-8"},
      {"/r/" + releaseId + "/t/a.svg", 200, "", "a.svg", "image/svg+xml"},
      {"/r/rel_nothing/", 404, "", "404 Not Found", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    auto res = c.Get(k.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status);
    if (!k.location.empty()) {
      EXPECT_EQ(res->get_header_value("Location"), k.location);
    }
    EXPECT_NE(res->body.find(k.bodyHas), std::string::npos) << res->body;
    if (!k.type.empty()) {
      EXPECT_EQ(res->get_header_value("Content-Type"), k.type);
    }
  }
}

TEST(DevService, KeepsTheLiveReleaseAndFiveRecentOnes) {
  testing::DevService svc;
  TempDir site;
  std::string last;
  for (int i = 0; i < 8; ++i) {
    site.write("index.html", "<p>version " + std::to_string(i) + "</p>");
    last = deploy(svc, "keep.local", site.str()).first;
  }
  size_t kept = 0;
  for (const auto& e : std::filesystem::directory_iterator(svc.dataDir() / "releases")) kept += e.is_directory();
  EXPECT_EQ(kept, 6u);
  EXPECT_TRUE(std::filesystem::exists(svc.dataDir() / "releases" / last));
  httplib::Client c("127.0.0.1", svc.port());
  auto res = c.Get("/s/keep.local/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "<p>version 7</p>");
}

// A connected socket to 127.0.0.1:port, or -1.
int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Clients that trickle header lines, or hold an upload half-sent, cannot
// keep the service from answering everyone else.
TEST(DevService, SlowClientsAndUploadsAreBounded) {
  testing::DevServiceOptions options;
  options.extraArgs = {"--max-uploads", "1"};
  testing::DevService svc(options);
  std::atomic<bool> stop{false};
  std::vector<std::thread> slow;
  for (int i = 0; i < 16; ++i) {
    slow.emplace_back([&, i] {
      const int fd = connectTo(svc.port());
      ASSERT_GE(fd, 0);
      const std::string head = "GET /s/x/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow-" + std::to_string(i) + ": ";
      for (size_t k = 0; !stop && k < 200; ++k) {
        if (::send(fd, k < head.size() ? &head[k] : "a", 1, MSG_NOSIGNAL) != 1) break;
        for (int w = 0; w < 10 && !stop; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
      ::close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  httplib::Client c("127.0.0.1", svc.port());
  c.set_read_timeout(5, 0);
  auto res = c.Get("/v1/apps");
  ASSERT_TRUE(res) << "a normal request went unanswered while slow clients hung on";
  EXPECT_EQ(res->status, 401);

  // One upload held half-sent takes the only upload slot: the next is 503.
  const std::string token = svc.token("up.local");
  httplib::Client api("127.0.0.1", svc.port());
  api.set_bearer_token_auth(token);
  std::string uploads[2];
  for (auto& u : uploads) {
    auto created = api.Post("/v1/releases", "", "application/json");
    ASSERT_TRUE(created);
    u = nlohmann::json::parse(created->body)["uploadUrl"];
    u = u.substr(u.find("/v1/"));
  }
  const int held = connectTo(svc.port());
  const std::string put = "PUT " + uploads[0] + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nPK";
  ASSERT_EQ(::send(held, put.data(), put.size(), MSG_NOSIGNAL), static_cast<ssize_t>(put.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto busy = c.Put(uploads[1], "PK", "application/zip");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->get_header_value("Retry-After"), "1");
  ::close(held);
  stop = true;
  for (auto& t : slow) t.join();
}

// A tiny upload that declares a 2 GiB entry costs the service no more than
// its own size: entries are streamed through a small buffer.
TEST(DevService, DeclaredSizesCostNothing) {
  testing::DevService svc;
  Member twoGiB = file("big.bin", "hi");
  twoGiB.size = 0x7FFFFFFF;
  TempDir d;
  d.write("tiny.zip", archiveOf({twoGiB}));
  const long before = svc.peakKiB();
  const auto r = testing::runProcess(VT_DEPLOY_BIN, {"--yes", (d.path() / "tiny.zip").string()},
                                     {{"VANTREEL_TOKEN", svc.token("tiny.local")}});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("failed: not a valid ZIP archive: size mismatch in \"big.bin\""), std::string::npos) << r.err;
  EXPECT_LT(svc.peakKiB() - before, 32 * 1024);
  size_t left = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(svc.dataDir() / "releases")) left += !e.is_directory();
  EXPECT_EQ(left, 0u);
}

// Behind a proxy or TLS front the service hands out the public origin, and
// what it hands out serves the release.
TEST(DevService, PublicURL) {
  int port = 0;
  ::close(testing::listenOnLoopback(1, port));  // a free port to name in the public URL
  const std::string publicBase = "http://deploy.localhost:" + std::to_string(port);
  testing::DevServiceOptions options;
  options.extraArgs = {"--port", std::to_string(port), "--public-url", publicBase + "/"};
  testing::DevService svc(options);
  TempDir site;
  site.write("index.html", "<p>public</p>");
  // Without --endpoint, a token names the endpoint the service announced.
  const auto minted = testing::runProcess(VT_DEVSERVICE_BIN, {"token", "--data", svc.dataDir().string(), "--site", "pub.local"}, {});
  const std::string token = minted.out.substr(0, minted.out.size() - 1);
  auto claims = decodeClaims(token);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->url, publicBase + "/v1/releases");
  const auto r = testing::runProcess(VT_DEPLOY_BIN, {"--json", "--yes", site.str()}, {{"VANTREEL_TOKEN", token}});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["url"], publicBase + "/s/pub.local/");
  auto page = testing::curlClient()->send(*http::newRequest("GET", j["url"]));
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->body, "<p>public</p>");
}

}  // namespace
}  // namespace vt
