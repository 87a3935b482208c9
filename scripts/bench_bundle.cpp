// The bundling benchmark's own program: makes the fixtures, runs our
// bundling, and runs the single-thread floor it is measured against.
// scripts/bench.py drives it (alternating runs, medians, peak memory).
//
//   vt-bench make docs|media|small|large DIR   a fixture of that shape
//   vt-bench bundle DIR [OUT.zip]              our archive of DIR: "<seconds> <bytes>"
//   vt-bench floor DIR STORED-LIST [OUT.zip]   the floor on DIR:   "<seconds> <bytes>"
//   vt-bench plain DIR                         reading and CRC-32 alone: "<seconds> <bytes>"
//   vt-bench sink PORTFILE                     a deploy service that discards uploads
//   vt-bench prime MIB                         writes MIB MiB of fresh memory in huge pages, then frees it
//
// The floor is the least work any single-threaded bundler must do for the
// same archive, byte for byte (see Floor below); `plain` reads the same
// files and computes their CRC-32 alone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <libdeflate.h>
#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/buffer.h"
#include "deployer/zip.h"
#include "platform/zipformat.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char* kWords[] = {"static", "deploy", "release", "function", "return", "const", "layout", "margin", "padding",
                        "display", "flex", "color", "background", "header", "footer", "section", "article", "button",
                        "window", "document", "query", "selector", "render", "component", "props", "state", "value",
                        "index", "string", "number", "array", "object", "promise", "async", "await", "import"};

std::string textFile(std::mt19937& rng, size_t size, const std::string& kind) {
  std::string s;
  s.reserve(size + 96);
  std::uniform_int_distribution<size_t> word(0, std::size(kWords) - 1);
  std::uniform_int_distribution<int> num(0, 9999);
  while (s.size() < size) {
    if (kind == "css") s += "." + std::string(kWords[word(rng)]) + "-" + std::to_string(num(rng)) + " { " +
                            kWords[word(rng)] + ": " + std::to_string(num(rng)) + "px; }\n";
    else if (kind == "js") s += "export function " + std::string(kWords[word(rng)]) + std::to_string(num(rng)) +
                                "(a, b) { return a." + kWords[word(rng)] + " + b[" + std::to_string(num(rng)) + "]; }\n";
    else if (kind == "json") s += "{\"" + std::string(kWords[word(rng)]) + "\": " + std::to_string(num(rng)) + ", \"" +
                                  kWords[word(rng)] + "\": \"" + kWords[word(rng)] + "\"},\n";
    else s += "<div class=\"" + std::string(kWords[word(rng)]) + "\"><p>" + kWords[word(rng)] + " " +
              kWords[word(rng)] + " " + std::to_string(num(rng)) + "</p></div>\n";
  }
  s.resize(size);
  return s;
}

// Incompressible bytes, fast: xorshift64*, eight bytes a step.
void writeNoise(const fs::path& p, uint64_t size, uint64_t seed) {
  std::ofstream out(p, std::ios::binary);
  std::vector<uint64_t> block(1 << 17);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (uint64_t left = size; left > 0;) {
    for (auto& w : block) {
      x ^= x >> 12, x ^= x << 25, x ^= x >> 27;
      w = x * 0x2545F4914F6CDD1Dull;
    }
    const uint64_t n = std::min<uint64_t>(left, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

struct Maker {
  fs::path root;
  std::mt19937 rng{42};
  size_t files = 0;
  uint64_t bytes = 0;

  fs::path place(const std::string& name, int maxDepth = 3, int fanout = 8) {
    fs::path dir = root;
    for (int d = std::uniform_int_distribution<int>(0, maxDepth)(rng); d > 0; --d)
      dir /= "dir" + std::to_string(std::uniform_int_distribution<int>(0, fanout - 1)(rng));
    fs::create_directories(dir);
    return dir / name;
  }
  void text(uint64_t total, double logMedian, size_t cap, int maxDepth = 3, int fanout = 8) {
    const char* kinds[] = {"html", "css", "js", "json", "svg"};
    std::lognormal_distribution<double> size(logMedian, 1.0);
    for (uint64_t made = 0; made < total;) {
      const std::string kind = kinds[std::uniform_int_distribution<int>(0, 4)(rng)];
      const size_t n = std::max<size_t>(16, std::min<size_t>(static_cast<size_t>(size(rng)), cap));
      std::ofstream(place("asset" + std::to_string(files++) + "." + kind, maxDepth, fanout), std::ios::binary)
          << textFile(rng, n, kind);
      made += n;
      bytes += n;
    }
  }
  void media(uint64_t total, uint64_t minSize, uint64_t maxSize, const char* ext) {
    std::uniform_int_distribution<uint64_t> size(minSize, maxSize);
    for (uint64_t made = 0; made < total;) {
      const uint64_t n = size(rng);
      const size_t id = files++;
      writeNoise(place("media" + std::to_string(id) + ext), n, id);
      made += n;
      bytes += n;
    }
  }
};

int make(const std::string& shape, const fs::path& root) {
  Maker m{root};
  fs::create_directories(root);
  if (shape == "docs") {  // a documentation site: mostly HTML, some fonts and images
    m.text(uint64_t{90} << 20, 9.0, 2u << 20);
    m.media(uint64_t{6} << 20, 20u << 10, 200u << 10, ".woff2");
  } else if (shape == "media") {  // a marketing site: text, many images, several videos
    m.text(uint64_t{30} << 20, 9.0, 2u << 20);
    m.media(uint64_t{50} << 20, 20u << 10, 400u << 10, ".jpg");
    m.media(uint64_t{120} << 20, 12u << 20, 40u << 20, ".mp4");
  } else if (shape == "small") {  // 100,000 small files in 1,000 folders
    std::lognormal_distribution<double> size(6.2, 0.6);
    for (int i = 0; i < 100000; ++i) {
      const size_t n = std::max<size_t>(16, std::min<size_t>(static_cast<size_t>(size(m.rng)), 8192));
      const fs::path dir = root / ("d" + std::to_string(i / 100));
      if (i % 100 == 0) fs::create_directories(dir);
      std::ofstream(dir / ("page" + std::to_string(i) + ".html"), std::ios::binary) << textFile(m.rng, n, "html");
      m.bytes += n;
      ++m.files;
    }
  } else if (shape == "million") {  // 1,000,000 small files in 10,000 folders: memory per file
    std::lognormal_distribution<double> size(5.0, 0.5);
    for (int i = 0; i < 1000000; ++i) {
      const size_t n = std::max<size_t>(16, std::min<size_t>(static_cast<size_t>(size(m.rng)), 4096));
      const fs::path dir = root / ("d" + std::to_string(i / 100));
      if (i % 100 == 0) fs::create_directories(dir);
      std::ofstream(dir / ("p" + std::to_string(i) + ".html"), std::ios::binary) << textFile(m.rng, n, "html");
      m.bytes += n;
      ++m.files;
    }
  } else if (shape == "large") {  // over 4 GiB, so the archive needs zip64 offsets
    m.text(uint64_t{200} << 20, 9.0, 2u << 20);
    m.media(uint64_t{4400} << 20, 256u << 20, 640u << 20, ".mp4");
  } else {
    std::cerr << "unknown fixture shape " << shape << "\n";
    return 2;
  }
  std::printf("%zu files, %.1f MiB\n", m.files, static_cast<double>(m.bytes) / 1048576.0);
  return 0;
}

// The floor: the least work a single-threaded bundler must do for the
// archive vt-deploy makes, byte for byte. It is told which files to store
// (the ones vt-deploy stored, listed by name), so it spends nothing on
// judging them. Each folder is listed once (its entries' types from the
// listing itself, a stat only where the file system gives none) and walked
// by descriptor; each file is opened relative to its folder, its size taken
// with one fstat, and read once: a compressible one whole into one reused
// buffer (past 4 MiB, mapped where the page cache holds it instead, as
// vt-deploy does), CRC-32 and one libdeflate call at level 5 into the archive; a
// stored one straight into the archive between the headers of its stored
// blocks (preadv, up to 1,024 blocks a call), CRC-32 over each block. The
// blocks are laid out as vt-deploy lays them out. With `plain`, only the
// reading and the CRC-32, to show what compressing costs on top.
struct Floor {
  static constexpr size_t kBlock = 0xFFFF, kHeader = 5, kFirstPart = (size_t{4} << 20) + 1;
  bool plain = false;
  std::unordered_set<std::string> stored;
  libdeflate_compressor* deflate = libdeflate_alloc_compressor(5);
  vt::ByteBuffer out, directory;
  // Every file read whole fits: larger ones are mapped or stored.
  std::unique_ptr<char[]> in = std::make_unique_for_overwrite<char[]>(kFirstPart);
  size_t inSize = kFirstPart;
  uint64_t entries = 0, plainBytes = 0;
  uint32_t plainCrc = 0;

  ~Floor() { libdeflate_free_compressor(deflate); }

  // `n` bytes of `fd` from `at`, as stored blocks straight into the
  // archive; the last block final when `last`.
  bool storedBlocks(int fd, uint64_t at, uint64_t n, bool last, uint32_t& crc) {
    while (n > 0) {
      const uint64_t blocks = std::min<uint64_t>((n + kBlock - 1) / kBlock, IOV_MAX);
      const uint64_t span = std::min<uint64_t>(n, blocks * kBlock);
      char* dst = out.reserveTail(static_cast<size_t>(span + blocks * kHeader));
      iovec iov[IOV_MAX];
      for (uint64_t b = 0; b < blocks; ++b) {
        const size_t len = static_cast<size_t>(std::min<uint64_t>(kBlock, span - b * kBlock));
        char* h = dst + b * (kBlock + kHeader);
        h[0] = static_cast<char>(last && b * kBlock + len == n ? 1 : 0);
        h[1] = static_cast<char>(len & 0xFF), h[2] = static_cast<char>(len >> 8);
        h[3] = static_cast<char>(~len & 0xFF), h[4] = static_cast<char>((~len >> 8) & 0xFF);
        iov[b] = {h + kHeader, len};
      }
      if (::preadv(fd, iov, static_cast<int>(blocks), static_cast<off_t>(at)) != static_cast<ssize_t>(span))
        return false;
      for (uint64_t b = 0; b < blocks; ++b) crc = libdeflate_crc32(crc, iov[b].iov_base, iov[b].iov_len);
      out.commit(static_cast<size_t>(span + blocks * kHeader));
      at += span, n -= span;
    }
    return true;
  }

  // The whole of `fd`, `size` bytes, into the reused buffer.
  bool readWhole(int fd, size_t size) {
    if (inSize < size) in = std::make_unique_for_overwrite<char[]>(inSize = size);
    size_t got = 0;
    for (ssize_t n; got < size && (n = ::read(fd, in.get() + got, size - got)) > 0;) got += static_cast<size_t>(n);
    return got == size;
  }

  bool add(int dirfd, const char* leaf, const std::string& name) {
    const int fd = ::openat(dirfd, leaf, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) return false;
    const size_t size = static_cast<size_t>(st.st_size);
    bool ok = true;
    if (plain) {
      // Through the one buffer, a piece at a time.
      for (size_t left = size; ok && left > 0;) {
        const size_t piece = std::min(left, inSize);
        ok = readWhole(fd, piece);
        plainCrc = libdeflate_crc32(plainCrc, in.get(), piece);
        left -= piece;
      }
      plainBytes += size;
      ::close(fd);
      return ok;
    }
    vt::zipfmt::Entry e;
    e.name = name;
    e.flags = vt::zipfmt::flagsFor(name);
    e.offset = out.size();
    vt::zipfmt::localHeader(out, e);
    const uint64_t start = out.size();
    e.uncompressedSize = size;
    if (stored.count(name) != 0) {
      uint32_t crc = 0;
      if (size < kFirstPart) {
        ok = storedBlocks(fd, 0, size, true, crc);
      } else {
        // Past the first part: its blocks, the rest's, then an empty final one.
        ok = storedBlocks(fd, 0, kFirstPart, false, crc) && storedBlocks(fd, kFirstPart, size - kFirstPart, false, crc);
        char* h = out.reserveTail(kHeader);
        h[0] = 1, h[1] = 0, h[2] = 0, h[3] = static_cast<char>(0xFF), h[4] = static_cast<char>(0xFF);
        out.commit(kHeader);
      }
      e.crc = crc;
    } else {
      // A large file is compressed where the page cache holds it: no copy.
      void* mapped = size > kFirstPart ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
      const char* content = in.get();
      if (mapped != MAP_FAILED) {
        ::madvise(mapped, size, MADV_SEQUENTIAL);
        content = static_cast<const char*>(mapped);
      } else {
        ok = readWhole(fd, size);
        content = in.get();
      }
      e.crc = libdeflate_crc32(0, content, size);
      const size_t bound = libdeflate_deflate_compress_bound(deflate, size);
      out.commit(libdeflate_deflate_compress(deflate, content, size, out.reserveTail(bound), bound));
      if (mapped != MAP_FAILED) ::munmap(mapped, size);
    }
    ::close(fd);
    e.compressedSize = out.size() - start;
    vt::zipfmt::dataDescriptor(out, e);
    vt::zipfmt::centralHeader(directory, e);
    ++entries;
    return ok;
  }

  // Depth-first, names sorted within each folder, links never followed.
  bool walk(int dirfd, const std::string& prefix) {
    DIR* d = ::fdopendir(::dup(dirfd));
    if (d == nullptr) return false;
    std::vector<std::pair<std::string, unsigned char>> items;
    while (const dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) items.emplace_back(e->d_name, e->d_type);
    ::closedir(d);
    std::sort(items.begin(), items.end());
    for (auto& [leaf, type] : items) {
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(dirfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) {
        const int sub = ::openat(dirfd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const bool ok = sub >= 0 && walk(sub, prefix + leaf + "/");
        if (sub >= 0) ::close(sub);
        if (!ok) return false;
      } else if (type == DT_REG && !add(dirfd, leaf.c_str(), prefix + leaf)) {
        return false;
      }
    }
    return true;
  }
};

// vt-bench floor DIR STORED-LIST [OUT.zip] | plain DIR: "<seconds> <bytes>".
int floor(const std::vector<std::string>& a) {
  Floor f;
  f.plain = a[0] == "plain";
  if (!f.plain) {
    std::ifstream list(a[2]);
    for (std::string name; std::getline(list, name);) f.stored.insert(name);
  }
  const auto t0 = Clock::now();
  const int root = ::open(a[1].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0 || !f.walk(root, "")) return 1;
  ::close(root);
  if (f.plain) {
    std::printf("%.4f %llu\n", std::chrono::duration<double>(Clock::now() - t0).count(),
                static_cast<unsigned long long>(f.plainBytes));
    return 0;
  }
  const uint64_t dirOffset = f.out.size();
  f.out.take(f.directory);
  vt::zipfmt::endRecords(f.out, f.entries, f.out.size() - dirOffset, dirOffset);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (a.size() == 4) {
    std::ofstream o(a[3], std::ios::binary);
    o.write(f.out.data(), static_cast<std::streamsize>(f.out.size()));
  }
  std::printf("%.4f %zu\n", s, f.out.size());
  return 0;
}

int bundle(const fs::path& root, const std::string& outPath) {
  const auto t0 = Clock::now();
  auto r = vt::zipDir(root.string(), vt::fs::realFileSystem());
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!r) {
    std::cerr << r.error().text() << "\n";
    return 1;
  }
  if (!outPath.empty()) {
    std::ofstream f(outPath, std::ios::binary);
    f.write(r->data(), static_cast<std::streamsize>(r->size()));
    if (!f) return 1;
  }
  std::printf("%.4f %zu\n", s, r->size());
  return 0;
}

// A deploy service that costs nothing: it answers every call of a deploy at
// once and throws an upload away as fast as the kernel hands it over
// (recv with MSG_TRUNC copies nothing), so what a client's upload costs is
// all that is measured. One connection at a time, closed after each reply.
int sink(const std::string& portFile) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 1;
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  std::ofstream(portFile) << ntohs(addr.sin_port) << "\n";
  std::vector<char> buf(size_t{4} << 20);
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string head;
    size_t end;
    while ((end = head.find("\r\n\r\n")) == std::string::npos && head.size() < 65536) {
      const ssize_t n = ::recv(fd, buf.data(), 65536, 0);
      if (n <= 0) break;
      head.append(buf.data(), static_cast<size_t>(n));
    }
    if (end == std::string::npos) {
      ::close(fd);
      continue;
    }
    std::string lower = head.substr(0, end);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto cl = lower.find("\r\ncontent-length:");
    uint64_t left = cl == std::string::npos ? 0 : std::stoull(lower.substr(cl + 17));
    left -= std::min<uint64_t>(left, head.size() - end - 4);
    if (lower.find("\r\nexpect: 100-continue") != std::string::npos)
      (void)!::send(fd, "HTTP/1.1 100 Continue\r\n\r\n", 25, MSG_NOSIGNAL);
    while (left > 0) {
      const ssize_t n = ::recv(fd, nullptr, std::min<uint64_t>(left, buf.size()), MSG_TRUNC);
      if (n <= 0) break;
      left -= static_cast<uint64_t>(n);
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    std::string status = "404 Not Found", body;
    if (line.rfind("POST /v1/releases ", 0) == 0) {
      status = "201 Created";
      body = "{\"releaseId\":\"r1\",\"uploadUrl\":\"" + base + "/upload/r1\",\"url\":\"" + base + "/live/\"}";
    } else if (line.rfind("PUT /upload/", 0) == 0) {
      status = "200 OK";
    } else if (line.rfind("GET /v1/releases/", 0) == 0) {
      status = "200 OK";
      body = "{\"status\":\"ready\"}";
    } else if (line.rfind("POST /v1/publish ", 0) == 0) {
      status = "200 OK";
      body = "{\"url\":\"" + base + "/live/\"}";
    }
    const std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
}

// Memory a process writes for the first time costs more when the machine
// has not used it lately: a virtual machine's host may have taken back
// pages the guest freed, and gives them again at each first touch (here a
// fresh 2 MiB page costs about 25 times as much as one freed a moment
// before). So each timed run is preceded by this, which leaves `mib` MiB
// of huge pages just freed, and every contender starts alike.
int prime(const std::string& mib) {
  const size_t n = std::stoull(mib) << 20, huge = size_t{2} << 20;
  void* p = ::mmap(nullptr, n + huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return 1;
  char* at = static_cast<char*>(p) + (huge - reinterpret_cast<uintptr_t>(p) % huge) % huge;
  ::madvise(at, n, MADV_HUGEPAGE);
  for (size_t i = 0; i < n; i += 4096) at[i] = 1;
  ::munmap(p, n + huge);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // As vt-deploy's own main: large files are read through guarded mappings.
  vt::fs::guardMappedReads();
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "make") return make(a[1], a[2]);
  if ((a.size() == 2 || a.size() == 3) && a[0] == "bundle") return bundle(a[1], a.size() == 3 ? a[2] : "");
  if ((a.size() == 3 || a.size() == 4) && a[0] == "floor") return floor(a);
  if (a.size() == 2 && a[0] == "plain") return floor(a);
  if (a.size() == 2 && a[0] == "sink") return sink(a[1]);
  if (a.size() == 2 && a[0] == "prime") return prime(a[1]);
  std::cerr << "usage: vt-bench make docs|media|small|million|large DIR | bundle DIR [OUT.zip] | floor DIR STORED-LIST [OUT.zip] | plain DIR | sink PORTFILE | prime MIB\n";
  return 2;
}
