// The stand-in's archive reader and extraction, on uploads anyone on the
// machine can send. Every run extracts into a fresh folder that is removed
// again; a refused archive must leave nothing behind.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "devservice/extract.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path root = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vt-fuzz-zip-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    return std::filesystem::path(tmpl);
  }();
  const std::string_view archive(reinterpret_cast<const char*>(data), size);
  (void)vt::dev::readDirectory(archive);
  const std::filesystem::path dest = root / "release";
  const vt::Status s = vt::dev::extractZip(archive, dest.string());
  if (!s && std::filesystem::exists(dest)) std::abort();  // a refused archive left files behind
  std::error_code ec;
  std::filesystem::remove_all(dest, ec);
  return 0;
}
