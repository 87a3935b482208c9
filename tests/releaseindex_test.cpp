// The stand-in's archive reader and release index: crafted archives are
// refused before they cost, and what is accepted is found and read back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "deployer/zip.h"
#include "devservice/archive.h"
#include "devservice/caches.h"
#include "devservice/releasefiles.h"
#include "support/fixtures.h"
#include "support/rawzip.h"

namespace vt {
namespace {

using testing::archiveOf;
using testing::file;
using testing::Member;
using testing::Raw;
using testing::TempDir;

// `archive` checked and indexed into a release folder under `d`, and kept
// there as the service keeps it; fails the test when it is refused.
std::shared_ptr<dev::ReleaseFiles> indexed(const TempDir& d, const std::string& archive,
                                           size_t heldEntries = dev::kHeldEntries) {
  const std::string dir = d.str() + "/release";
  dev::MemorySource source(archive);
  if (auto s = dev::indexRelease(source, dir); !s) {
    ADD_FAILURE() << "refused: " << s.error().text();
    return nullptr;
  }
  d.write(std::string("release/") + dev::kReleaseArchive, archive);
  auto files = dev::ReleaseFiles::open(dir, "rel_test", heldEntries);
  if (!files) {
    ADD_FAILURE() << files.error().text();
    return nullptr;
  }
  return *files;
}

// A file's content read back out of the archive from `from` on, as large
// files are streamed to a client.
std::string readBack(dev::ReleaseFiles& release, const std::string& name, uint64_t from = 0) {
  const auto f = release.file(name);
  if (!f) {
    ADD_FAILURE() << "not in the index: " << name;
    return "";
  }
  dev::FileSource source(release.archiveFd(), release.archiveSize());
  dev::EntryStream stream(source, f->method, f->dataOffset, f->compressedSize, f->size);
  if (auto skipped = stream.skip(from); !skipped) ADD_FAILURE() << skipped.error().text();
  std::string out;
  char buf[7000];  // pieces that fall across Deflate blocks
  for (;;) {
    auto got = stream.read(buf, sizeof buf);
    if (!got) {
      ADD_FAILURE() << got.error().text();
      break;
    }
    if (*got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

TEST(ReleaseIndex, CraftedArchivesAreRefusedAndLeaveNothing) {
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
  // Records that name the same bytes: checking them all would inflate one
  // stream again and again.
  Member twice = file("twice.txt", std::string(1000, 'a'));
  Member sameStart = twice;
  sameStart.name = "again.txt";
  sameStart.offset32 = 0;
  Member runsOn = file("runs.txt", "hello");
  runsOn.compressed32 = runsOn.data.size() + 20;
  runsOn.flags = 0x8;  // the local header gives no sizes to disagree with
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
      {"local header out of range", archiveOf({farOffset}), "an entry lies outside the data area"},
      {"two records of one entry's data", archiveOf({twice, sameStart}), "two entries start at one place"},
      {"data that runs into the next entry", archiveOf({runsOn, file("next.txt", "next")}),
       "entries overlap at \"runs.txt\""},
      {"cut in half", good.substr(0, good.size() / 2), "no end of central directory"},
      {"too short", "PK", "too short"},
      {"name escaping the release", archiveOf({file("../up.txt", "x")}), "entry name escapes the release"},
      {"absolute name", archiveOf({file("/etc/x", "x")}), "absolute entry name"},
      {"backslash", archiveOf({file("a\\b", "x")}), "entry name holds a backslash"},
      {"the same name twice", archiveOf({file("a.txt", "1"), file("a.txt", "2")}), "names \"a.txt\" twice"},
      {"a file and a folder of one name", archiveOf({file("a", "1"), file("a.txt", "2"), file("a/b.txt", "3")}),
       "holds \"a\" as a file and as a folder"},
      {"a folder entry and a file of one name", archiveOf({file("a/", ""), file("a", "1")}), "names \"a\" twice"},
      {"a control character", archiveOf({file("a\x1b]0;x\x07.txt", "x")}), "entry name holds a control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string dest = d.str() + "/release";
    dev::MemorySource source(c.archive);
    auto s = dev::indexRelease(source, dest);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().text().find(c.reason), std::string::npos) << s.error().text();
    EXPECT_FALSE(std::filesystem::exists(dest)) << "a refused archive left files behind";
  }
  // What is accepted is found by path, files and folders apart, alike
  // with its index held in memory (up to as many entries as it has) and
  // looked up on disk (one entry fewer).
  const std::string accepted = archiveOf({file("index.html", "<p>hi</p>"), file("a/b.css", "b{}"), file("a/", ""),
                                          file("a/c/d.js", "1;"), file("empty/", ""), file("a.b/x", "x"),
                                          file("a-z", "-")});
  size_t heldBytes[2] = {};
  for (const size_t held : {size_t{7}, size_t{6}}) {
    SCOPED_TRACE(held);
    TempDir d;
    const auto release = indexed(d, accepted, held);
    ASSERT_TRUE(release);
    heldBytes[held == 7 ? 0 : 1] = release->heldBytes();
    EXPECT_EQ(readBack(*release, "a/b.css"), "b{}");
    EXPECT_EQ(readBack(*release, "a/c/d.js"), "1;");
    EXPECT_EQ(readBack(*release, "a-z"), "-");
    for (const char* folder : {"", "a", "a/c", "empty", "a.b"}) EXPECT_TRUE(release->folder(folder)) << folder;
    for (const char* name : {"a", "a/c", "empty", "a/b", "missing.html", "a\x01b.css", "A/B.CSS", "/a/b.css", "a.b"})
      EXPECT_FALSE(release->file(name)) << name;
    for (const char* name : {"a/b.css", "index.html", "a/c/d", "missing", "a.css", "a-", "a/c/d.js/"})
      EXPECT_FALSE(release->folder(name)) << name;
  }
  EXPECT_LT(heldBytes[0], 2048u) << "a held index of seven entries";
  EXPECT_GT(heldBytes[1], 1u << 20) << "what an index on disk may cache of itself";
}

TEST(ReleaseIndex, OurOwnArchivesIncludingStoredAndStreamedEntries) {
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
  const auto release = indexed(out, std::string(zip->view()));
  ASSERT_TRUE(release);
  EXPECT_EQ(readBack(*release, "big.css"), text);
  EXPECT_EQ(readBack(*release, "big.css", 3000001), text.substr(3000001));
  EXPECT_EQ(readBack(*release, "media/clip.mp4"), noise);
  EXPECT_EQ(readBack(*release, "media/clip.mp4", 4999999), noise.substr(4999999));
  EXPECT_EQ(readBack(*release, "empty.txt"), "");
  EXPECT_TRUE(release->folder("media"));
  // Large files (every entry here is a Deflate stream, even one of stored
  // blocks) were inflated once, as they were checked, into the copy they
  // are served from; small ones were not.
  for (const auto& [name, content] : {std::pair<std::string, const std::string*>{"big.css", &text},
                                      {"media/clip.mp4", &noise}}) {
    const auto f = release->file(name);
    ASSERT_TRUE(f);
    ASSERT_GE(f->plainOffset, 0) << name;
    std::string copy(content->size(), '\0');
    ASSERT_EQ(::pread(release->inflatedFd(), copy.data(), copy.size(), f->plainOffset),
              static_cast<ssize_t>(copy.size()));
    EXPECT_TRUE(copy == *content) << name;
  }
  EXPECT_EQ(release->file("empty.txt")->plainOffset, -1);
}

// Inflated content is kept within its limits: a file over the entry limit,
// or one that would take more memory than replies may hold at once, is
// sent from elsewhere; what replies let go of is free again. A file with
// an inflated copy is kept once it is asked for again, in room that is free
// or held by content unused for a while; in a release without copies it is
// kept at once.
TEST(ReleaseIndex, InflatedContentStaysWithinItsLimits) {
  const std::string a(600, 'a'), b(600, 'b'), large(2000, 'c');
  for (const bool copies : {true, false}) {
    SCOPED_TRACE(copies ? "with inflated copies" : "checked before copies were made");
    TempDir d;
    const auto release = indexed(d, archiveOf({file("a.txt", a), file("b.txt", b), file("large.txt", large)}));
    ASSERT_TRUE(release);
    dev::InflatedCache::Limits limits;
    limits.kept = 700;
    limits.entry = 1000;
    limits.live = 1300;
    limits.idle = std::chrono::hours(1);
    dev::InflatedCache cache(limits);
    auto get = [&](const char* name) {
      auto f = *release->file(name);
      if (!copies) f.plainOffset = -1;
      auto r = cache.get(*release, f);
      EXPECT_TRUE(r) << r.error().text();
      return r ? *r : nullptr;
    };
    EXPECT_EQ(get("large.txt"), nullptr) << "a file over the entry limit was held whole";
    if (copies) {
      EXPECT_EQ(get("a.txt"), nullptr) << "kept on its first asking";
    }
    auto first = get("a.txt");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->view(), a);
    EXPECT_EQ(get("a.txt"), first) << "kept content was read again";
    if (copies) {
      // No room but what a.txt, used just now, holds: b.txt is sent from its copy.
      EXPECT_EQ(get("b.txt"), nullptr);
      EXPECT_EQ(get("b.txt"), nullptr) << "content in use was pushed out";
      EXPECT_EQ(get("a.txt"), first);
      continue;
    }
    auto second = get("b.txt");  // a.txt is no longer kept, but its reply still holds it
    ASSERT_TRUE(second);
    EXPECT_EQ(second->view(), b);
    EXPECT_EQ(get("a.txt"), nullptr) << "more content held at once than the limit allows";
    first.reset();
    auto again = get("a.txt");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->view(), a);
  }
  // Content unused for a while makes room for content asked for again.
  TempDir d;
  const auto release = indexed(d, archiveOf({file("a.txt", a), file("b.txt", b)}));
  ASSERT_TRUE(release);
  dev::InflatedCache::Limits limits;
  limits.kept = 700;
  limits.idle = std::chrono::milliseconds(50);
  dev::InflatedCache cache(limits);
  const auto get = [&](const char* name) { return *cache.get(*release, *release->file(name)); };
  EXPECT_EQ(get("a.txt"), nullptr);
  ASSERT_TRUE(get("a.txt"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(get("b.txt"), nullptr);
  const auto b2 = get("b.txt");
  ASSERT_TRUE(b2) << "idle content kept its room";
  EXPECT_EQ(b2->view(), b);
  EXPECT_EQ(get("a.txt"), nullptr) << "a.txt was not dropped for b.txt";
}

}  // namespace
}  // namespace vt
