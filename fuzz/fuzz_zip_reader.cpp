// The stand-in's archive reader and release index, on uploads anyone on the
// machine can send. Every run indexes into a fresh folder that is removed
// again; a refused archive must leave nothing behind, and every file an
// accepted one indexes must read back to its declared size.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "devservice/archive.h"
#include "devservice/releasefiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path root = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vt-fuzz-zip-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    return std::filesystem::path(tmpl);
  }();
  const std::string_view archive(reinterpret_cast<const char*>(data), size);
  auto entries = vt::dev::readDirectory(archive);
  const std::filesystem::path dest = root / "release";
  vt::dev::MemorySource source(archive);
  const vt::Status s = vt::dev::indexRelease(source, dest.string());
  if (!s && std::filesystem::exists(dest)) std::abort();  // a refused archive left files behind
  if (s) {
    std::ofstream(dest / vt::dev::kReleaseArchive, std::ios::binary).write(archive.data(), static_cast<long>(size));
    auto files = vt::dev::ReleaseFiles::open(dest.string(), "r");
    if (!files || !entries) std::abort();
    for (const auto& e : *entries) {
      if (e.name.back() == '/') continue;
      const auto f = (*files)->file(e.name);
      if (!f || f->size != e.uncompressedSize) std::abort();  // an accepted entry is not found as it was
      vt::dev::FileSource back((*files)->archiveFd(), (*files)->archiveSize());
      vt::dev::EntryStream stream(back, f->method, f->dataOffset, f->compressedSize, f->size);
      char buf[4096];
      uint64_t total = 0;
      for (;;) {
        auto got = stream.read(buf, sizeof buf);
        if (!got) std::abort();  // checked content that does not read back
        if (*got == 0) break;
        total += *got;
      }
      if (total != f->size) std::abort();
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dest, ec);
  return 0;
}
