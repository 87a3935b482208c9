// Bundling benchmark: builds (or reuses) a realistic static-site fixture and
// prints, side by side, our bundling time, `zip -q -r -5`, Python's zipfile at
// level 5, the bare cost of reading every file, and reading plus compressing
// with libdeflate alone; then the peak memory of a bundle against its size.
//
//   vt-bench [--make DIR] DIR
//   vt-bench --archive DIR OUT.zip   (writes our archive of DIR, prints seconds)
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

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
  s.reserve(size + 64);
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

void makeFixture(const fs::path& root) {
  std::mt19937 rng(42);
  const char* kinds[] = {"html", "css", "js", "json", "svg"};
  std::uniform_int_distribution<int> kindPick(0, 4), depthPick(0, 3), dirPick(0, 7);
  std::lognormal_distribution<double> textSize(9.3, 1.0);  // median ~11 KB
  size_t total = 0;
  int files = 0;
  auto place = [&](const std::string& name) {
    fs::path dir = root;
    for (int d = depthPick(rng); d > 0; --d) dir /= "dir" + std::to_string(dirPick(rng));
    fs::create_directories(dir);
    return dir / name;
  };
  while (total < 58u << 20) {  // text assets
    const std::string kind = kinds[kindPick(rng)];
    const size_t size = std::min<size_t>(static_cast<size_t>(textSize(rng)), 2u << 20);
    std::ofstream(place("asset" + std::to_string(files++) + "." + kind), std::ios::binary) << textFile(rng, size, kind);
    total += size;
  }
  std::uniform_int_distribution<size_t> imageSize(20u << 10, 400u << 10);
  while (total < 100u << 20) {  // incompressible images
    std::string img(imageSize(rng), '\0');
    for (char& c : img) c = static_cast<char>(rng());
    std::ofstream(place("image" + std::to_string(files++) + ".jpg"), std::ios::binary) << img;
    total += img.size();
  }
  std::cout << "fixture: " << files << " files, " << (total >> 20) << " MiB in " << root << "\n";
}

std::vector<fs::path> listFiles(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.push_back(e.path());
  return out;
}

double bestOf(int runs, const std::function<void()>& fn) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--make") {
    makeFixture(args[1]);
    return 0;
  }
  if (args.size() == 3 && args[0] == "--archive") {
    const auto t0 = Clock::now();
    auto r = vt::zipDir(args[1]);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r) {
      std::cerr << r.error().text() << "\n";
      return 1;
    }
    std::ofstream(args[2], std::ios::binary).write(r->data(), static_cast<std::streamsize>(r->size()));
    std::printf("%.3f\n", s);
    return 0;
  }
  if (args.size() != 1) {
    std::cerr << "usage: vt-bench [--make DIR] DIR | --archive DIR OUT.zip\n";
    return 2;
  }
  const fs::path root = args[0];
  const auto files = listFiles(root);
  size_t bytes = 0;
  for (const auto& f : files) bytes += fs::file_size(f);
  std::printf("%zu files, %.1f MiB\n\n", files.size(), bytes / 1048576.0);

  size_t archiveSize = 0;
  const double ours = bestOf(3, [&] {
    auto r = vt::zipDir(root.string());
    if (!r) std::abort();
    archiveSize = r->size();
  });
  const double readOnly = bestOf(3, [&] {
    size_t n = 0;
    for (const auto& f : files) n += readAll(f).size();
    if (n != bytes) std::abort();
  });
  libdeflate_compressor* c = libdeflate_alloc_compressor(5);
  const double readCompress = bestOf(3, [&] {
    std::string out;
    for (const auto& f : files) {
      const std::string in = readAll(f);
      out.resize(libdeflate_deflate_compress_bound(c, in.size()));
      libdeflate_deflate_compress(c, in.data(), in.size(), out.data(), out.size());
      libdeflate_crc32(0, in.data(), in.size());
    }
  });
  libdeflate_free_compressor(c);
  const std::string tmpZip = (fs::temp_directory_path() / "vt-bench-zip.zip").string();
  const double infoZip = bestOf(3, [&] {
    fs::remove(tmpZip);
    const std::string cmd = "cd '" + root.string() + "' && zip -q -r -5 '" + tmpZip + "' .";
    if (std::system(cmd.c_str()) != 0) std::abort();
  });
  fs::remove(tmpZip);
  const std::string py =
      "import io,os,sys,zipfile\n"
      "b=io.BytesIO(); z=zipfile.ZipFile(b,'w',zipfile.ZIP_DEFLATED,compresslevel=5)\n"
      "for d,_,fs in os.walk(sys.argv[1]):\n"
      "  for f in sorted(fs): p=os.path.join(d,f); z.write(p, os.path.relpath(p, sys.argv[1]))\n"
      "z.close()\n";
  const double python = bestOf(1, [&] {
    const std::string cmd = "python3 -c \"" + py + "\" '" + root.string() + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
  });

  // Peak memory of one bundle, measured in a child of its own.
  long peakKiB = 0;
  if (const pid_t pid = fork(); pid == 0) {
    auto r = vt::zipDir(root.string());
    _exit(r ? 0 : 1);
  } else {
    int status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    peakKiB = ru.ru_maxrss;
  }

  std::printf("%-38s %8s %8s\n", "", "seconds", "vs ours");
  auto row = [&](const char* name, double s) { std::printf("%-38s %8.3f %7.2fx\n", name, s, s / ours); };
  row("vt-deploy bundle (zipDir)", ours);
  row("zip -q -r -5", infoZip);
  row("python3 zipfile, level 5", python);
  row("read every file", readOnly);
  row("read + libdeflate level 5 + crc32", readCompress);
  std::printf("\narchive: %.1f MiB (%.1f%% of input)\n", archiveSize / 1048576.0, 100.0 * archiveSize / bytes);
  std::printf("peak memory of a bundle: %.1f MiB = archive + %.1f MiB\n", peakKiB / 1024.0,
              peakKiB / 1024.0 - archiveSize / 1048576.0);
  std::printf("zip -r -5 / ours: %.2fx (target >= 2)   ours / (read+compress): %.2fx (target <= 1.3)\n",
              infoZip / ours, ours / readCompress);
  return 0;
}
