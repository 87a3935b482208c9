// The deploy path and its archive, checked field by field by our own reader
// and accepted by real ZIP readers that nobody here wrote.
#include <gtest/gtest.h>

#include <tuple>
#include <fcntl.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>

#include "deployer/compress.h"
#include "deployer/zip.h"
#include "support/fixtures.h"
#include "support/memfs.h"
#include "support/spawn.h"
#include "support/zipread.h"

namespace vt {
namespace {

using testing::readZip;
using testing::shell;
using testing::TempDir;

std::vector<std::string> names(const testing::ReadArchive& a) {
  std::vector<std::string> out;
  for (const auto& e : a.entries) out.push_back(e.name);
  return out;
}

// The path checked, then bundled, as a deploy does it.
Result<ByteBuffer> bundlePath(const std::string& path, fs::FileSystem& files) {
  auto source = checkPath(path, files);
  if (!source) return failed(source.error());
  return bundle(*source, files);
}

using testing::randomBytes;

TEST(Zip, WalkOrderNamesAndContent) {
  TempDir d;
  d.write("c.txt", "c");
  d.write("B.txt", "B");
  d.write("a-b.txt", "ab");
  d.write("a/x.txt", "x");
  d.write("sub/deeper/file.css", "body{}");
  // A repository's history stays home; every other dotfile is packed.
  d.write(".git/HEAD", "ref");
  d.write("sub/.git", "gitdir: ../.git/worktrees/sub");
  d.write("a/.hg/store", "x");
  d.write(".svn/entries", "x");
  d.write(".well-known/security.txt", "Contact: x");
  d.write(".gitignore", "node_modules");
  d.write("empty", "");
  d.mkdir("only/folders/here");
  std::filesystem::create_symlink(d.path() / "c.txt", d.path() / "link.txt");
  std::filesystem::create_directory_symlink(d.path() / "a", d.path() / "linkdir");
  ::mkfifo((d.path() / "fifo").c_str(), 0644);

  auto zip = zipDir(d.str(), fs::realFileSystem());
  ASSERT_TRUE(zip) << zip.error().text();
  const auto a = readZip(zip->view());
  EXPECT_EQ(names(a), (std::vector<std::string>{".gitignore", ".well-known/security.txt", "B.txt", "a/x.txt", "a-b.txt",
                                                "c.txt", "empty", "sub/deeper/file.css"}));
  EXPECT_EQ(a.entries[0].offset, 0u);
  EXPECT_EQ(a.entries[4].data, "ab");
  EXPECT_EQ(a.entries[7].data, "body{}");
  const auto& empty = a.entries[6];
  EXPECT_EQ(empty.uncompressedSize, 0u);
  EXPECT_EQ(empty.crc, 0u);
  EXPECT_GT(empty.compressedSize, 0u);
  EXPECT_FALSE(a.zip64End);
}

TEST(Zip, Utf8FlagRule) {
  struct Case {
    std::string name;
    uint16_t flags;
  } cases[] = {
      {"index.html", 0x0008}, {"a~b.txt", 0x0808}, {"caf\u00e9.txt", 0x0808}, {"a}b", 0x0008},
      {"tab\there", 0x0808},  {"a\\b", 0x0808},    {"\xff.txt", 0x0008},      {"\u00e9\xff", 0x0008},
  };
  for (const auto& c : cases) EXPECT_EQ(zipfmt::flagsFor(c.name), c.flags) << c.name;

  TempDir d;
  d.write("index.html", "<h1>hi</h1>");
  d.write("a~b.txt", "tilde");
  d.write("caf\u00e9.txt", "accent");
  auto zip = zipDir(d.str(), fs::realFileSystem());
  ASSERT_TRUE(zip);
  const auto a = readZip(zip->view());
  ASSERT_EQ(a.entries.size(), 3u);
  EXPECT_EQ(a.entries[0].name, "a~b.txt");
  EXPECT_EQ(a.entries[0].flags, 0x0808);
  EXPECT_EQ(a.entries[1].name, "caf\u00e9.txt");
  EXPECT_EQ(a.entries[1].flags, 0x0808);
  EXPECT_EQ(a.entries[2].flags, 0x0008);
}

// Files on both sides of the whole-file limit, compressible or not: each
// round-trips, already-compressed content is stored (a few bytes per 64 KiB
// block), and a real reader agrees.
TEST(Zip, LargeFilesAreStreamedAndRoundTrip) {
  TempDir d;
  std::string text;
  while (text.size() < (9u << 20)) text += "line " + std::to_string(text.size()) + " of a large stylesheet\n";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a-big.css", text},
      {"b-exactly-4MiB.jpg", randomBytes(4u << 20, 1)},
      {"c-4MiB-and-1.jpg", randomBytes((4u << 20) + 1, 2)},
      {"d-blocks.mp4", randomBytes(65535u * 100, 3)},
      {"e-video.webm", randomBytes(9u << 20, 4)},
      {"f-small.js", "let x = 1;\n"},
      {"g-empty.txt", ""},
  };
  for (const auto& [name, content] : files) d.write(name, content);
  auto zip = zipDir(d.str(), fs::realFileSystem());
  ASSERT_TRUE(zip);
  const auto a = readZip(zip->view());
  ASSERT_EQ(a.entries.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].first);
    EXPECT_EQ(a.entries[i].data, files[i].second);
    if (i >= 1 && i <= 4) {
      const size_t blocks = files[i].second.size() / 65535 + 3;
      EXPECT_LE(a.entries[i].compressedSize, files[i].second.size() + 5 * blocks);
    }
  }
  EXPECT_LT(a.entries[0].compressedSize, text.size() / 4);
  TempDir out;
  out.write("site.zip", std::string(zip->view()));
  auto [rc, log] = shell("unzip -t '" + (out.path() / "site.zip").string() + "'");
  EXPECT_EQ(rc, 0) << log;
}

// A large file of a known size is judged on reads ahead of it and, when
// stored, read straight into the archive: its Deflate data is the same, byte
// for byte, as from the same content read whole first, on each side of
// every size where the ways part.
TEST(Zip, FilesJudgedAheadGiveTheSameBytes) {
  using deflating::kJudgedAhead;
  using deflating::kWholeLimit;
  std::string text;
  while (text.size() < (6u << 20)) text += "<p>line " + std::to_string(text.size()) + " of a page</p>\n";
  const std::string noise = randomBytes(6u << 20, 21);
  for (const size_t size : {kJudgedAhead - 1, kJudgedAhead, kWholeLimit, kWholeLimit + 1, kWholeLimit + 65,
                            size_t{5} << 20}) {
    const std::pair<const char*, std::string> contents[] = {
        {"noise", noise.substr(0, size)},
        {"a PNG signature on text", "\x89PNG\r\n\x1A\n" + text.substr(0, size - 8)},
        {"text", text.substr(0, size)},
        {"text, then noise", text.substr(0, size / 2) + noise.substr(0, size - size / 2)},
    };
    for (const auto& [kind, content] : contents) {
      SCOPED_TRACE(std::string(kind) + ", " + std::to_string(size) + " bytes");
      TempDir d;
      d.write("f", content);
      deflating::Compressor compressor;
      ByteBuffer whole, ahead;
      fs::MemoryReader memory(content);
      fs::FileReader file(fs::File(::open((d.path() / "f").c_str(), O_RDONLY | O_CLOEXEC)), "f", true, content.size());
      const auto a = compressor.compress(memory, whole);
      const auto b = compressor.compress(file, ahead);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(a->crc, b->crc);
      EXPECT_EQ(b->size, content.size());
      EXPECT_TRUE(whole.view() == ahead.view()) << whole.size() << " bytes against " << ahead.size();
    }
  }
}

// Photos, video and fonts are stored whatever their header says: a
// signature tells them, as it tells `file` and browsers, before any sample
// is compressed. Other content is judged by most of a few samples away from
// its start. A stored entry costs a few bytes more than its content; a
// compressed one saves at least its compressible header.
TEST(Zip, CompressedFormatsAreStoredWhateverTheirHeader) {
  std::string header;
  while (header.size() < (64u << 10)) header += "Exif Make=Camera Model=Phone Software=Editor ICC sRGB IEC61966-2.1 ";
  const std::string noise = randomBytes(400u << 10, 11), longNoise = randomBytes(6u << 20, 12);
  std::string html;
  while (html.size() < (300u << 10)) html += "<li><a href=\"page.html\">A page of the site</a></li>\n";
  struct Case {
    const char* name;
    std::string content;
    bool stored;
  } cases[] = {
      {"PNG with a large text chunk", "\x89PNG\r\n\x1A\n" + header + noise, true},
      {"JPEG with EXIF and an ICC profile", "\xFF\xD8\xFF\xE1" + header + noise, true},
      {"MP4 with its index first, past the whole-file limit",
       std::string("\0\0\0\x20" "ftypisom", 12) + header + longNoise, true},
      {"WOFF2, small and compressible", "wOF2" + header.substr(0, 8000), true},
      {"WebP", "RIFF\x10\0\0\0WEBPVP8 " + header + noise, true},
      {"gzip", "\x1F\x8B\x08" + header + noise, true},
      {"unknown format: a compressible header, then compressed data", header + noise, true},
      {"text with a compressed stretch in the middle", html.substr(0, 150u << 10) + noise.substr(0, 100u << 10) +
                                                           html.substr(0, 150u << 10), false},
      {"HTML", html, false},
      {"a WebP signature alone does not make RIFF audio stored", "RIFF\x10\0\0\0WAVEfmt " + html, false},
      {"a signature's first byte alone does not", "PK\x05\x06" + html, false},
  };
  // Every other signature, each before a compressible header.
  for (const char* signature : {"GIF87a", "GIF89a", "\x1A\x45\xDF\xA3", "wOFF", "OggS", "ID3", "fLaC", "PK\x03\x04",
                                "\xFD" "7zXZ", "\x28\xB5\x2F\xFD", "7z\xBC\xAF\x27\x1C", "BZh"}) {
    TempDir d;
    const std::string content = signature + std::string(signature[0] == '\xFD' ? 1 : 0, '\0') + header.substr(0, 8000);
    d.write("file", content);
    auto zip = zipDir(d.str(), fs::realFileSystem());
    ASSERT_TRUE(zip) << zip.error().text();
    EXPECT_GE(readZip(zip->view()).entries.at(0).compressedSize, content.size()) << signature;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    d.write("file", c.content);
    auto zip = zipDir(d.str(), fs::realFileSystem());
    ASSERT_TRUE(zip) << zip.error().text();
    const auto a = readZip(zip->view());
    ASSERT_EQ(a.entries.size(), 1u);
    EXPECT_EQ(a.entries[0].data, c.content);
    if (c.stored) {
      EXPECT_GE(a.entries[0].compressedSize, c.content.size());
    } else {
      EXPECT_LT(a.entries[0].compressedSize, c.content.size() / 2);
    }
  }
}

TEST(Zip, RealReadersAcceptTheArchive) {
  TempDir d;
  d.write("index.html", "<!doctype html><title>x</title>");
  d.write("assets/app~1.js", "console.log('hi')");
  d.write("caf\u00e9/men\u00fc.html", "<p>\u00e9</p>");
  d.write("empty.txt", "");
  d.write(".hidden/.env", "A=1");
  d.write("a/b/c/d/e/f/g/h/deep.txt", "deep");
  d.write("img.png", randomBytes(70000, 3));
  auto zip = zipDir(d.str(), fs::realFileSystem());
  ASSERT_TRUE(zip);
  TempDir out;
  const auto file = out.path() / "site.zip";
  {
    std::ofstream f(file, std::ios::binary);
    f.write(zip->data(), static_cast<std::streamsize>(zip->size()));
  }
  const std::string q = "'" + file.string() + "'";
  auto [unzipRc, unzipOut] = shell("unzip -t " + q);
  EXPECT_EQ(unzipRc, 0) << unzipOut;
  const std::string py =
      "import sys, zipfile, os\n"
      "root, path = sys.argv[1], sys.argv[2]\n"
      "z = zipfile.ZipFile(path)\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist():\n"
      "    want = open(os.path.join(root, i.filename), 'rb').read()\n"
      "    assert z.read(i) == want, i.filename\n"
      "print(len(z.infolist()))\n";
  TempDir scripts;
  scripts.write("check.py", py);
  auto [pyRc, pyOut] = shell("python3 '" + (scripts.path() / "check.py").string() + "' '" + d.str() + "' " + q);
  EXPECT_EQ(pyRc, 0) << pyOut;
  EXPECT_EQ(pyOut, "7\n");
  if (testing::haveCommand("7z")) {
    auto [rc, o] = shell("7z t " + q);
    EXPECT_EQ(rc, 0) << o;
  }
  if (testing::haveCommand("bsdtar")) {
    auto [rc, o] = shell("bsdtar -tf " + q);
    EXPECT_EQ(rc, 0) << o;
    EXPECT_NE(o.find("caf\u00e9/men\u00fc.html"), std::string::npos) << o;
  }
}

// 65,535 entries and more need the zip64 end records; 65,534 do not.
TEST(Zip, EntryCountThreshold) {
  for (size_t count : {size_t{65534}, size_t{65535}}) {
    SCOPED_TRACE(count);
    ByteBuffer buf;
    ZipWriter w(buf);
    for (size_t i = 0; i < count; ++i) {
      ASSERT_TRUE(w.create("f" + std::to_string(i)));
      ASSERT_TRUE(w.write("x", 1));
    }
    ASSERT_TRUE(w.close());
    const auto a = readZip(buf.view());
    EXPECT_EQ(a.entries.size(), count);
    EXPECT_EQ(a.zip64End, count >= 65535);
    if (count == 65535) {
      TempDir out;
      out.write("many.zip", std::string(buf.view()));
      auto [rc, o] = shell("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                           "print(len(z.infolist()), z.read('f65534'))\" '" + (out.path() / "many.zip").string() + "'");
      EXPECT_EQ(rc, 0) << o;
      EXPECT_EQ(o, "65535 b'x'\n");
    }
  }
}

// The size and offset thresholds, driven through the layout functions with
// the values a multi-gigabyte archive would have.
TEST(Zip, SizeAndOffsetThresholds) {
  struct Case {
    const char* name;
    uint64_t csize, usize, offset;
    bool descriptor64, extra;
  } cases[] = {
      {"all small", 10, 20, 30, false, false},
      {"uncompressed just below", 10, 0xFFFFFFFE, 0, false, false},
      {"uncompressed at the limit", 10, 0xFFFFFFFF, 0, true, true},
      {"compressed at the limit", 0xFFFFFFFF, 0x100000000, 0, true, true},
      {"offset at the limit", 10, 20, 0xFFFFFFFF, false, true},
      {"offset beyond", 10, 20, 0x100000005, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zipfmt::Entry e;
    e.name = "n";
    e.crc = 0xDEADBEEF;
    e.compressedSize = c.csize;
    e.uncompressedSize = c.usize;
    e.offset = c.offset;
    ByteBuffer d;
    zipfmt::dataDescriptor(d, e);
    EXPECT_EQ(d.size(), c.descriptor64 ? 24u : 16u);
    EXPECT_EQ(testing::le(d.view(), 4, 4), 0xDEADBEEFu);
    ByteBuffer h;
    zipfmt::centralHeader(h, e);
    const auto v = h.view();
    EXPECT_EQ(h.size(), 46u + 1 + (c.extra ? 28 : 0));
    EXPECT_EQ(testing::le(v, 6, 2), c.descriptor64 ? 45u : 20u);
    EXPECT_EQ(testing::le(v, 20, 4), c.extra ? 0xFFFFFFFFu : c.csize);
    EXPECT_EQ(testing::le(v, 24, 4), c.extra ? 0xFFFFFFFFu : c.usize);
    EXPECT_EQ(testing::le(v, 30, 2), c.extra ? 28u : 0u);
    EXPECT_EQ(testing::le(v, 42, 4), c.offset > 0xFFFFFFFF ? 0xFFFFFFFFu : c.offset);
    if (c.extra) {
      EXPECT_EQ(testing::le(v, 47, 2), 1u);
      EXPECT_EQ(testing::le(v, 49, 2), 24u);
      EXPECT_EQ(testing::le(v, 51, 8), c.usize);
      EXPECT_EQ(testing::le(v, 59, 8), c.csize);
      EXPECT_EQ(testing::le(v, 67, 8), c.offset);
    }
  }
  struct End {
    uint64_t entries, size, offset;
    bool zip64;
  } ends[] = {{65534, 100, 100, false},          {65535, 100, 100, true},
              {1, 0xFFFFFFFE, 0xFFFFFFFE, false}, {1, 0xFFFFFFFF, 10, true},
              {1, 10, 0xFFFFFFFF, true}};
  for (const auto& e : ends) {
    ByteBuffer b;
    zipfmt::endRecords(b, e.entries, e.size, e.offset);
    const auto v = b.view();
    ASSERT_EQ(b.size(), e.zip64 ? 22u + 76u : 22u);
    const size_t end = b.size() - 22;
    EXPECT_EQ(testing::le(v, end + 8, 2), e.zip64 ? 0xFFFFu : e.entries);
    EXPECT_EQ(testing::le(v, end + 12, 4), e.zip64 ? 0xFFFFFFFFu : e.size);
    EXPECT_EQ(testing::le(v, end + 16, 4), e.zip64 ? 0xFFFFFFFFu : e.offset);
    if (e.zip64) {
      EXPECT_EQ(testing::le(v, 0, 4), 0x06064B50u);
      EXPECT_EQ(testing::le(v, 24, 8), e.entries);
      EXPECT_EQ(testing::le(v, 40, 8), e.size);
      EXPECT_EQ(testing::le(v, 48, 8), e.offset);
      EXPECT_EQ(testing::le(v, 56, 4), 0x07064B50u);
      EXPECT_EQ(testing::le(v, 64, 8), 0u);  // where the zip64 record starts
    }
  }
}

// The readers' table of where each field sits is the layout the writers
// write: every field read through it gives back what was written.
TEST(Zip, FieldTableIsTheWrittenLayout) {
  zipfmt::Entry e;
  e.name = "dir/name.txt";
  e.flags = zipfmt::kFlagDataDescriptor;
  e.crc = 0xCAFEF00D;
  e.compressedSize = 0x12345;
  e.uncompressedSize = 0x67890;
  e.offset = 0xABCDE;
  const auto read = [](const ByteBuffer& b, uint64_t base, zipfmt::Field f) {
    return testing::le(b.view(), static_cast<size_t>(base + f.at), static_cast<size_t>(f.size));
  };
  ByteBuffer local, central;
  zipfmt::localHeader(local, e);
  zipfmt::centralHeader(central, e);
  namespace lf = zipfmt::local;
  namespace cf = zipfmt::central;
  for (const auto& [b, flags, method, nameLength, extraLength] :
       {std::tuple{&local, lf::kFlags, lf::kMethod, lf::kNameLength, lf::kExtraLength},
        std::tuple{&central, cf::kFlags, cf::kMethod, cf::kNameLength, cf::kExtraLength}}) {
    EXPECT_EQ(read(*b, 0, flags), e.flags);
    EXPECT_EQ(read(*b, 0, method), zipfmt::kMethodDeflate);
    EXPECT_EQ(read(*b, 0, nameLength), e.name.size());
    EXPECT_EQ(read(*b, 0, extraLength), 0u);
  }
  EXPECT_EQ(read(central, 0, cf::kCrc), e.crc);
  EXPECT_EQ(read(central, 0, cf::kCompressedSize), e.compressedSize);
  EXPECT_EQ(read(central, 0, cf::kSize), e.uncompressedSize);
  EXPECT_EQ(read(central, 0, cf::kCommentLength), 0u);
  EXPECT_EQ(read(central, 0, cf::kLocalOffset), e.offset);
  // With data descriptors the local header's CRC-32 and sizes are zero.
  for (zipfmt::Field f : {lf::kCrc, lf::kCompressedSize, lf::kSize}) EXPECT_EQ(read(local, 0, f), 0u);

  for (const bool zip64 : {false, true}) {
    ByteBuffer end;
    const uint64_t entries = zip64 ? 70000 : 7, size = 0x1234, at = zip64 ? 0x100000000 : 0x5678;
    zipfmt::endRecords(end, entries, size, at);
    const uint64_t last = end.size() - zipfmt::kEndSize;
    if (!zip64) {
      EXPECT_EQ(read(end, last, zipfmt::end::kEntries), entries);
      EXPECT_EQ(read(end, last, zipfmt::end::kDirSize), size);
      EXPECT_EQ(read(end, last, zipfmt::end::kDirOffset), at);
      continue;
    }
    const uint64_t locator = last - zipfmt::kLocator64Size;
    // Where the zip64 end record starts in the archive: here, the buffer.
    const uint64_t record = read(end, locator, zipfmt::locator64::kEnd64Offset);
    ASSERT_EQ(record, 0u);
    EXPECT_EQ(read(end, record, zipfmt::end64::kEntries), entries);
    EXPECT_EQ(read(end, record, zipfmt::end64::kDirSize), size);
    EXPECT_EQ(read(end, record, zipfmt::end64::kDirOffset), at);
  }
}

TEST(Bundle, PathChecksAndZipFiles) {
  TempDir d;
  d.write("site.ZIP", "not really a zip");
  d.write("notes.txt", "x");
  d.write(".zip", "dot");
  d.mkdir("empty/sub/sub");
  d.mkdir("links");
  std::filesystem::create_symlink(d.path() / "notes.txt", d.path() / "links" / "l");
  const std::string base = d.str() + "/";

  auto z = bundlePath(base + "site.ZIP", fs::realFileSystem());
  ASSERT_TRUE(z);
  EXPECT_EQ(z->view(), "not really a zip");
  auto dot = bundlePath(base + ".zip", fs::realFileSystem());
  ASSERT_TRUE(dot);
  EXPECT_EQ(dot->view(), "dot");

  // A FIFO would block the read forever, a device would never end it.
  ::mkfifo((d.path() / "fifo.zip").c_str(), 0644);
  std::filesystem::create_symlink("/dev/zero", d.path() / "zero.zip");
  struct Case {
    std::string path, message;
  } cases[] = {
      {base + "notes.txt", base + "notes.txt is a file but not a .zip (pass a folder to zip, or a .zip to upload)"},
      {base + "missing", "cannot read " + base + "missing: stat " + base + "missing: no such file or directory"},
      {base + "empty", "nothing to deploy: " + base + "empty has no files"},
      {base + "links", "nothing to deploy: " + base + "links has no files"},
      {base + "fifo.zip", "cannot read " + base + "fifo.zip: not a regular file"},
      {base + "zero.zip", "cannot read " + base + "zero.zip: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = bundlePath(c.path, fs::realFileSystem());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "path_error");
    EXPECT_EQ(r.error().text(), c.message);
  }
  EXPECT_TRUE(checkPath(base + "empty", fs::realFileSystem()));
  EXPECT_FALSE(checkPath(base + "notes.txt", fs::realFileSystem()));
}

size_t openFiles() {
  size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++n;
    ::closedir(dir);
  }
  return n;
}

// Runs `fn` in a child process that has dropped root, so that permission
// bits take effect even when the tests run as root. Gives the child's line.
std::string asUnprivileged(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(3);
    const std::string out = fn();
    if (::write(fds[1], out.data(), out.size()) < 0) _exit(4);
    _exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  testing::reap(pid);
  return out;
}

TEST(Bundle, UnreadableEntriesStopTheArchive) {
  TempDir d;
  ::chmod(d.path().c_str(), 0755);
  d.write("site/a.txt", "a");
  d.write("site/locked/x.txt", "x");
  d.write("site2/a.txt", "a");
  d.write("site2/secret.txt", "s");
  ::chmod((d.path() / "site/locked").c_str(), 0000);
  ::chmod((d.path() / "site2/secret.txt").c_str(), 0000);
  const std::string site = d.str() + "/site", site2 = d.str() + "/site2";
  const std::string got = asUnprivileged([&] {
    const size_t before = openFiles();
    auto r1 = bundlePath(site, fs::realFileSystem());
    auto r2 = bundlePath(site2, fs::realFileSystem());
    const size_t after = openFiles();
    std::string s;
    s += r1 ? "archive\n" : r1.error().text() + " [" + codeOf(r1.error()) + "]\n";
    s += r2 ? "archive\n" : r2.error().text() + " [" + codeOf(r2.error()) + "]\n";
    s += before == after ? "no file left open" : "files left open";
    return s;
  });
  EXPECT_EQ(got, "open " + site + "/locked: permission denied [deploy_failed]\n" + "open " + site2 +
                     "/secret.txt: permission denied [deploy_failed]\nno file left open");
}

// What a person should hear of before a folder goes live: files that
// usually hold secrets (by name, and private keys by their first line),
// links left out, no index.html at the root. The walk that packs and the
// walk before the prompt notice the same, and every file is still packed.
TEST(Bundle, FindingsWarnButChangeNothingPacked) {
  TempDir d;
  const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn\n-----END OPENSSH PRIVATE KEY-----\n";
  const std::map<std::string, std::string> files = {
      {".env", "SECRET_KEY=x"}, {".env.production", "A=1"}, {"app/.npmrc", "//registry/:_authToken=t"},
      {"app/main.js", "go()"}, {"certs/chain.pem", "-----BEGIN CERTIFICATE-----\nMII\n"}, {"certs/site.KEY", key},
      {"deploy/id_ed25519", key}, {"deploy/id_ed25519.pub", "ssh-ed25519 AAAA"}, {"docs/.netrc", "machine m"},
      {"environment.js", "no secret by name"}, {".git/config", "[core]"}, {"index.htm", "<p>not index.html</p>"},
      {"notes.key", "a keynote, not a key"}};
  for (const auto& [name, content] : files) d.write(name, content);
  std::filesystem::create_directory_symlink(d.path() / "app", d.path() / "latest");
  std::filesystem::create_symlink("/etc/passwd", d.path() / "app/passwd");
  const std::vector<std::string> secrets = {".env", ".env.production", "app/.npmrc", "certs/site.KEY", "deploy/id_ed25519",
                                            "docs/.netrc"};

  auto source = checkPath(d.str(), fs::realFileSystem());
  ASSERT_TRUE(source);
  auto before = survey(*source, fs::realFileSystem());
  ASSERT_TRUE(before);
  Findings packing;
  auto zip = bundle(*source, fs::realFileSystem(), {}, &packing);
  ASSERT_TRUE(zip) << zip.error().text();
  for (const Findings& f : {*before, packing}) {
    EXPECT_EQ(f.secrets, secrets);
    EXPECT_EQ(f.links, 2u);
    EXPECT_TRUE(f.noIndex);
  }
  const auto packed = names(readZip(std::string(zip->view())));
  for (const std::string& secret : secrets)
    EXPECT_NE(std::find(packed.begin(), packed.end(), secret), packed.end()) << secret;

  // An index.html at the root, and nothing else of note.
  TempDir plain;
  plain.write("index.html", "<p>home</p>");
  plain.write("sub/index.html", "<p>sub</p>");
  auto clean = survey(Source{plain.str(), Source::Kind::folder}, fs::realFileSystem());
  ASSERT_TRUE(clean);
  EXPECT_TRUE(clean->secrets.empty());
  EXPECT_EQ(clean->links, 0u);
  EXPECT_FALSE(clean->noIndex);
}

// Failures anywhere in the walk stop the bundle with the failure itself:
// no archive, and the code a walk failure carries.
TEST(Bundle, WalkFailuresStopTheArchive) {
  using Node = testing::MemoryFileSystem::Node;
  struct Case {
    const char* name;
    std::string path;
    Node node;
    std::string message;
  } cases[] = {
      {"file that cannot be opened", "/site/b.txt", Node{S_IFREG, "b", 0, EACCES, std::string::npos}, "open /site/b.txt: permission denied"},
      {"folder that cannot be listed", "/site/sub", Node{S_IFDIR, "", 0, EACCES, std::string::npos}, "open /site/sub: permission denied"},
      {"status that cannot be read", "/site/b.txt", Node{S_IFREG, "b", EIO, 0, std::string::npos}, "lstat /site/b.txt: input/output error"},
      {"read error halfway through a large file", "/site/b.txt", Node{S_IFREG, std::string(9 << 20, 'x'), 0, 0, 6 << 20},
       "read /site/b.txt: input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::MemoryFileSystem files;
    files.add("/site/a.txt", Node{S_IFREG, "a", 0, 0, std::string::npos});
    files.add(c.path, c.node);
    files.add("/site/z.txt", Node{S_IFREG, "z", 0, 0, std::string::npos});
    auto r = bundlePath("/site", files);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.message);
    EXPECT_EQ(codeOf(r.error()), "deploy_failed");
    // The path's failure, the user's to mend: a configuration error.
    EXPECT_EQ(exitCodeFor(r.error()), kExitConfig);
  }
}

// The real file system, with `swap` run on an entry's path just before the
// walk opens it, and the listing's types dropped so that the walk reads each
// status itself first: every swap lands between its look and its open.
class Swapping final : public fs::FileSystem {
 public:
  using Swap = std::function<void(const std::string& path)>;
  explicit Swapping(Swap swap) : swap_(std::move(swap)) {}
  Result<struct stat> status(const std::string& path, bool follow) override {
    return fs::realFileSystem().status(path, follow);
  }
  Result<std::unique_ptr<fs::Folder>> openFolder(const std::string& path) override {
    auto real = fs::realFileSystem().openFolder(path);
    if (!real) return failed(real.error());
    return std::unique_ptr<fs::Folder>(std::make_unique<Folder>(std::move(*real), path, swap_));
  }
  Result<fs::WholeFile> openWhole(const std::string& path) override {
    swap_(path);
    return fs::realFileSystem().openWhole(path);
  }

 private:
  class Folder final : public fs::Folder {
   public:
    Folder(std::unique_ptr<fs::Folder> real, std::string path, Swap swap)
        : real_(std::move(real)), path_(std::move(path)), swap_(std::move(swap)) {}
    Result<std::vector<fs::Listed>> list() override {
      auto names = real_->list();
      if (names)
        for (auto& n : *names) n.kind = fs::Listed::Kind::unknown;
      return names;
    }
    Result<struct stat> status(const std::string& name) override { return real_->status(name); }
    Result<std::unique_ptr<fs::Folder>> openFolder(const std::string& name) override {
      swap_(path_ + "/" + name);
      auto sub = real_->openFolder(name);
      if (!sub || !*sub) return sub;
      return std::unique_ptr<fs::Folder>(std::make_unique<Folder>(std::move(*sub), path_ + "/" + name, swap_));
    }
    Result<std::unique_ptr<fs::Reader>> openFile(const std::string& name, const struct stat& seen) override {
      swap_(path_ + "/" + name);
      return real_->openFile(name, seen);
    }

   private:
    std::unique_ptr<fs::Folder> real_;
    std::string path_;
    Swap swap_;
  };
  Swap swap_;
};

// Whatever is swapped in for a file or a folder between the walk's look and
// its open (a FIFO, a link to a device or to a folder outside, a folder, a
// file) is skipped: the open never blocks, and nothing outside the folder is
// read. A file replaced by another regular file is skipped too.
TEST(Bundle, SwapsDuringTheWalkReachNothingElse) {
  TempDir outside;
  outside.write("secret.txt", "outside the site");
  const auto remove = [](const std::string& p) { std::filesystem::remove_all(p); };
  struct Case {
    const char* name;
    std::string target;  // the entry swapped: "swap.txt" or the folder "sub"
    std::function<void(const std::string&)> swap;
  } cases[] = {
      {"file to a FIFO", "swap.txt", [&](const std::string& p) { remove(p); ::mkfifo(p.c_str(), 0644); }},
      {"file to a link to a device", "swap.txt",
       [&](const std::string& p) { remove(p); std::filesystem::create_symlink("/dev/zero", p); }},
      {"file to a folder", "swap.txt", [&](const std::string& p) { remove(p); std::filesystem::create_directory(p); }},
      {"file to another file", "swap.txt",
       [](const std::string& p) {
         std::ofstream(p + ".new") << "new";
         std::filesystem::rename(p + ".new", p);
       }},
      {"file to a link to a file outside", "swap.txt",
       [&](const std::string& p) { remove(p); std::filesystem::create_symlink(outside.path() / "secret.txt", p); }},
      {"folder to a link to a folder outside", "sub",
       [&](const std::string& p) { remove(p); std::filesystem::create_directory_symlink(outside.path(), p); }},
      {"folder to a file", "sub", [&](const std::string& p) { remove(p); std::ofstream(p) << "file now"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    d.write("a.txt", "a");
    d.write("swap.txt", "original");
    d.write("sub/inner.txt", "inner");
    d.write("z.txt", "z");
    bool swapped = false;
    Swapping files([&](const std::string& path) {
      if (path != d.str() + "/" + c.target) return;
      c.swap(path);
      swapped = true;
    });
    auto zip = bundlePath(d.str(), files);
    ASSERT_TRUE(zip) << zip.error().text();
    EXPECT_TRUE(swapped);
    const auto a = readZip(zip->view());
    const std::vector<std::string> want = c.target == "sub" ? std::vector<std::string>{"a.txt", "swap.txt", "z.txt"}
                                                            : std::vector<std::string>{"a.txt", "sub/inner.txt", "z.txt"};
    EXPECT_EQ(names(a), want);
    for (const auto& e : a.entries) EXPECT_NE(e.data, "outside the site") << e.name;
  }
}

// The .zip argument is read through the same door: a regular file only,
// refused without blocking if a FIFO takes its place after the path was
// checked, and read to exactly the size it had when opened.
TEST(Bundle, ZipFileIsASnapshotOfARegularFile) {
  TempDir d;
  d.write("site.zip", "PK-bytes");
  const std::string path = d.str() + "/site.zip";
  Swapping toFIFO([&](const std::string& p) {
    std::filesystem::remove(p);
    ::mkfifo(p.c_str(), 0644);
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto r = bundlePath(path, toFIFO);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "path_error");
  EXPECT_EQ(r.error().text(), "cannot read " + path + ": open " + path + ": not a regular file");

  // The size is the one the open saw: bytes appended later are not sent,
  // and a file that shrinks is an error, never a short archive.
  using Node = testing::MemoryFileSystem::Node;
  class Resized final : public fs::FileSystem {
   public:
    Resized(testing::MemoryFileSystem& real, uint64_t size) : real_(real), size_(size) {}
    Result<struct stat> status(const std::string& p, bool f) override { return real_.status(p, f); }
    Result<std::unique_ptr<fs::Folder>> openFolder(const std::string& p) override { return real_.openFolder(p); }
    Result<fs::WholeFile> openWhole(const std::string& p) override {
      auto w = real_.openWhole(p);
      if (w) w->size = size_;
      return w;
    }

   private:
    testing::MemoryFileSystem& real_;
    uint64_t size_;
  };
  // Against the real kernel: what was read is a copy of its own, so the
  // file changed or cut afterwards changes nothing that is sent.
  const std::string original = randomBytes(3 << 20, 7);
  d.write("real.zip", original);
  auto taken = bundlePath(d.str() + "/real.zip", fs::realFileSystem());
  ASSERT_TRUE(taken) << taken.error().text();
  d.write("real.zip", std::string(original.size(), 'x'));
  std::filesystem::resize_file(d.path() / "real.zip", 10);
  EXPECT_TRUE(taken->view() == original) << "the upload changed with the file";
  // The copy is a memory file, which the upload is sent from: it holds the
  // same bytes, and nothing can write to it through the buffer.
  ASSERT_GE(taken->fd(), 0);
  std::string sent(original.size() + 1, '\0');
  EXPECT_EQ(::pread(taken->fd(), sent.data(), sent.size(), 0), static_cast<ssize_t>(original.size()));
  sent.resize(original.size());
  EXPECT_TRUE(sent == original) << "the memory file holds other bytes";
  EXPECT_THROW(taken->append("tail", 4), std::logic_error);

  // A large archive is read in pieces on several threads: they land in
  // order, and the reader goes on from where the last read stopped and stops
  // where the file ends, whichever piece meets it.
  const std::string large = randomBytes((49 << 20) + 123, 11);
  d.write("large.zip", large);
  auto whole = bundlePath(d.str() + "/large.zip", fs::realFileSystem());
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_TRUE(whole->view() == large) << "the pieces of a large read came back out of order";
  // Where it gets huge pages it is held in them, else in a memory file;
  // either way a copy of its own.
  EXPECT_EQ(whole->fd() < 0, ByteBuffer::getsHugePages(large.size()));
  d.write("large.zip", std::string(large.size(), 'x'));
  std::filesystem::resize_file(d.path() / "large.zip", 10);
  EXPECT_TRUE(whole->view() == large) << "the upload changed with the file";
  d.write("large.zip", large);
  auto file = fs::realFileSystem().openWhole(d.str() + "/large.zip");
  ASSERT_TRUE(file) << file.error().text();
  std::string head(1 << 20, '\0'), rest(64 << 20, '\0');
  ASSERT_EQ(file->reader->read(head.data(), head.size()).value(), head.size());
  EXPECT_EQ(file->reader->read(rest.data(), rest.size()).value(), large.size() - head.size());
  EXPECT_TRUE(std::string_view(rest).substr(0, large.size() - head.size()) == std::string_view(large).substr(head.size()));
  EXPECT_EQ(file->reader->read(rest.data(), rest.size()).value(), 0u);

  testing::MemoryFileSystem mem;
  mem.add("/in/site.zip", Node{S_IFREG, "0123456789", 0, 0, std::string::npos});
  Resized grown(mem, 4);
  auto snapshot = bundlePath("/in/site.zip", grown);
  ASSERT_TRUE(snapshot) << snapshot.error().text();
  EXPECT_EQ(snapshot->view(), "0123");
  Resized shrunk(mem, 16);
  auto cut = bundlePath("/in/site.zip", shrunk);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "cannot read /in/site.zip: the file shrank from 16 to 10 bytes while it was read");
}

// Against the real kernel: a file that grows while the folder is packed (a
// log being written; here a sparse file that grows far faster than it can
// be read) is packed as it was when it was opened, and a file that shrinks
// while it is read stops the archive with an error that names it.
TEST(Bundle, FilesArePackedAsTheyWereWhenOpened) {
  TempDir d;
  d.write("site/index.html", "<p>site</p>");
  const std::string log = d.str() + "/site/a.log";
  d.write("site/a.log", "");
  std::filesystem::resize_file(log, 8u << 20);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> grownTo{8u << 20};
  std::thread grower([&] {
    // 64 MiB every 10 ms, up to 64 GiB: sparse, so it costs no disk.
    while (!stop && grownTo < (uint64_t{64} << 30)) {
      grownTo += 64u << 20;
      std::filesystem::resize_file(log, grownTo);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const uint64_t before = std::filesystem::file_size(log);
  const auto t0 = std::chrono::steady_clock::now();
  auto zip = zipDir(d.str() + "/site", fs::realFileSystem());
  const auto took = std::chrono::steady_clock::now() - t0;
  const uint64_t after = grownTo.load();
  stop = true;
  grower.join();
  ASSERT_TRUE(zip) << zip.error().text();
  EXPECT_LT(took, std::chrono::seconds(10));
  const auto entries = readZip(zip->view()).entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "a.log");
  EXPECT_GE(entries[0].data.size(), before);
  EXPECT_LE(entries[0].data.size(), after);
  EXPECT_LT(entries[0].data.size(), after) << "the file was read as it grew";
  RecordProperty("grownFileReadBytes", std::to_string(entries[0].data.size()));
  RecordProperty("grownFileFinalBytes", std::to_string(after));
  std::cout << "[ figures  ] a file growing 6.4 GB/s: packed " << (entries[0].data.size() >> 20) << " MiB as opened (it was "
            << (before >> 20) << " MiB before packing began and " << (after >> 20) << " MiB when packing ended)\n";

  // A file cut to 10 bytes between its open and its read, as another
  // process might cut it.
  d.write("small/b.txt", std::string(100000, 'b'));
  auto folder = fs::realFileSystem().openFolder(d.str() + "/small");
  ASSERT_TRUE(folder);
  auto listed = (*folder)->status("b.txt");
  ASSERT_TRUE(listed);
  auto reader = (*folder)->openFile("b.txt", *listed);
  ASSERT_TRUE(reader && *reader);
  std::filesystem::resize_file(d.path() / "small/b.txt", 10);
  char buf[4096];
  std::string read;
  Result<size_t> got = size_t{1};
  while ((got = (**reader).read(buf, sizeof buf)) && *got > 0) read.append(buf, *got);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "read " + d.str() + "/small/b.txt: the file shrank from 100000 to 10 bytes while it was read");
}

// A large compressible file is compressed whole, read in place through a
// mapping of it, and reads back byte for byte; a file cut while it is read
// through its mapping is an error naming it, not the end of the process.
TEST(Bundle, LargeFilesAreReadInPlace) {
  fs::guardMappedReads();
  TempDir d;
  std::string text;
  while (text.size() < (12u << 20)) text += "function f" + std::to_string(text.size()) + "() { return 42; }\n";
  d.write("site/app.js", text);
  d.write("site/index.html", "<p>site</p>");
  auto zip = zipDir(d.str() + "/site", fs::realFileSystem());
  ASSERT_TRUE(zip) << zip.error().text();
  const auto entries = readZip(zip->view()).entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].data == text) << "the large file did not read back as it was";
  EXPECT_LT(zip->size(), text.size() / 4) << "the large file was not compressed";

  d.write("cut/big.js", text);
  auto folder = fs::realFileSystem().openFolder(d.str() + "/cut");
  ASSERT_TRUE(folder);
  auto reader = (*folder)->openFile("big.js", *(*folder)->status("big.js"));
  ASSERT_TRUE(reader && *reader);
  auto mapped = (**reader).mapping();
  ASSERT_TRUE(mapped && *mapped) << "a regular file of a known size is mapped once reads are guarded";
  std::filesystem::resize_file(d.path() / "cut/big.js", 10);
  size_t sum = 0;
  auto read = fs::readMapped(**mapped, [&] {
    for (char ch : (*mapped)->bytes()) sum += static_cast<unsigned char>(ch);
  });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "read " + d.str() + "/cut/big.js: the file shrank from " + std::to_string(text.size()) +
                                     " to 10 bytes while it was read");
}

// Against the real kernel: a folder of the site swapped back and forth with
// a link to a folder outside it while the site is zipped again and again.
// No archive may hold a byte from outside.
TEST(Bundle, FolderSwappedForALinkWhileZippedRace) {
  TempDir outside, d;
  for (int i = 0; i < 50; ++i) outside.write("leak" + std::to_string(i) + ".txt", "outside");
  d.write("index.html", "<p>site</p>");
  for (int i = 0; i < 50; ++i) d.write("sub/page" + std::to_string(i) + ".html", "inside");
  std::filesystem::create_directory_symlink(outside.path(), d.path() / "swapped");
  const std::string sub = d.str() + "/sub", link = d.str() + "/swapped";
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop && swaps < 400) {
      if (::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) != 0) break;
      ++swaps;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  int archives = 0, withInside = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (swaps < 400 && std::chrono::steady_clock::now() < deadline) {
    auto zip = zipDir(d.str(), fs::realFileSystem());
    ASSERT_TRUE(zip) << zip.error().text();
    ++archives;
    bool sawInside = false;
    for (const auto& e : readZip(zip->view()).entries) {
      ASSERT_EQ(e.name.find("leak"), std::string::npos) << "archive " << archives << " packed " << e.name;
      ASSERT_NE(e.data, "outside");
      sawInside = sawInside || e.data == "inside";
    }
    withInside += sawInside;
  }
  stop = true;
  swapper.join();
  EXPECT_GE(swaps, 100) << "the swapper could not run";
  EXPECT_GT(archives, 0);
  RecordProperty("swaps", swaps.load());
  RecordProperty("archives", archives);
  RecordProperty("archivesWithTheFolder", withInside);
}

}  // namespace
}  // namespace vt
