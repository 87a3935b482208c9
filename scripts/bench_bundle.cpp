// The bundling benchmark's own program: makes the fixtures, runs our
// bundling, and runs the single-thread floor it is measured against.
// scripts/bench.py drives it (alternating runs, medians, peak memory).
//
//   vt-bench make docs|media|small|large DIR   a fixture of that shape
//   vt-bench bundle DIR [OUT.zip]              our archive of DIR: "<seconds> <bytes>"
//   vt-bench floor DIR                         the floor on DIR:   "<seconds> <bytes>"
//
// The floor is the least work any single-threaded bundler must do: walk the
// tree, read every file whole, CRC-32 it, and compress it with libdeflate at
// level 5, or copy it as it is when it is already compressed (told by its
// extension, which the fixtures make true). No archive format, no order.
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "deployer/platform/buffer.h"
#include "deployer/zip.h"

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

bool alreadyCompressed(const fs::path& p) {
  const std::string ext = p.extension().string();
  return ext == ".jpg" || ext == ".png" || ext == ".mp4" || ext == ".webm" || ext == ".woff2";
}

int floor(const fs::path& root) {
  const auto t0 = Clock::now();
  libdeflate_compressor* c = libdeflate_alloc_compressor(5);
  vt::ByteBuffer out;
  std::vector<char> in;
  uint32_t crcs = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) return 1;
    const size_t size = static_cast<size_t>(st.st_size);
    if (in.size() < size) in.resize(size);
    size_t got = 0;
    for (ssize_t n; got < size && (n = ::read(fd, in.data() + got, size - got)) > 0;) got += static_cast<size_t>(n);
    ::close(fd);
    crcs ^= libdeflate_crc32(0, in.data(), got);
    if (alreadyCompressed(e.path())) {
      out.append(in.data(), got);
    } else {
      const size_t bound = libdeflate_deflate_compress_bound(c, got);
      out.commit(libdeflate_deflate_compress(c, in.data(), got, out.reserveTail(bound), bound));
    }
  }
  libdeflate_free_compressor(c);
  std::printf("%.4f %zu %u\n", std::chrono::duration<double>(Clock::now() - t0).count(), out.size(), crcs & 1);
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

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "make") return make(a[1], a[2]);
  if ((a.size() == 2 || a.size() == 3) && a[0] == "bundle") return bundle(a[1], a.size() == 3 ? a[2] : "");
  if (a.size() == 2 && a[0] == "floor") return floor(a[1]);
  std::cerr << "usage: vt-bench make docs|media|small|large DIR | bundle DIR [OUT.zip] | floor DIR\n";
  return 2;
}
