#include "devservice/tokens.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "deployer/platform/files.h"
#include "deployer/platform/json.h"
#include "deployer/platform/text.h"

namespace vt::dev {
namespace {

std::string hmac(const std::string& key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

long long nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string octal(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

}  // namespace

std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) std::abort();
  return text::hexLower(raw);
}

bool sameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Status securedDataDir(const std::string& dataDir) {
  if (::mkdir(dataDir.c_str(), 0700) != 0 && errno != EEXIST)
    return failed(plainError(text::cat("cannot create the data folder ", dataDir, ": ", text::errnoText(errno))));
  struct stat st;
  if (::lstat(dataDir.c_str(), &st) != 0)
    return failed(plainError(text::cat("cannot read the data folder ", dataDir, ": ", text::errnoText(errno))));
  if (!S_ISDIR(st.st_mode))
    return failed(plainError(text::cat("the data folder ", dataDir, " is not a folder (a link or a file is in its place); ",
                                       "choose another --data")));
  if (st.st_uid != ::geteuid())
    return failed(plainError(text::cat("the data folder ", dataDir, " belongs to another user; its signing secret ",
                                       "would not be private. Choose a folder of your own with --data")));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return failed(plainError(text::cat("the data folder ", dataDir, " is writable by others (mode ", octal(st.st_mode),
                                       "), who could plant a signing secret; run chmod go-w ", dataDir,
                                       " or choose another --data")));
  return {};
}

Result<std::string> loadSecret(const std::string& dataDir) {
  if (auto s = securedDataDir(dataDir); !s) return failed(s.error());
  const std::string path = dataDir + "/secret";
  fs::File f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!f && errno != ENOENT) return failed(plainError(text::cat("cannot open the signing secret ", path, ": ",
                                                                 text::errnoText(errno), "; remove it to make a new one")));
  if (f) {
    struct stat st;
    if (::fstat(f.fd(), &st) != 0 || !S_ISREG(st.st_mode))
      return failed(plainError(text::cat("the signing secret ", path, " is not a regular file; remove it")));
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
      return failed(plainError(text::cat("the signing secret ", path, " may be read or written by others (mode ",
                                         octal(st.st_mode), "); anyone who read it can mint tokens. Run chmod 600 ",
                                         path, " if only you could, or remove it to make a new one")));
    std::string secret(4096, '\0');
    auto n = fs::readFull(f.fd(), secret.data(), secret.size(), true);
    if (!n) return failed(plainError(text::cat("read ", path, ": ", text::errnoText(n.error()))));
    secret.resize(*n);
    if (!secret.empty()) return secret;
    return failed(plainError(text::cat("the signing secret ", path, " is empty; remove it to make a new one")));
  }
  const std::string secret = randomHex(32);
  auto created = fs::createNew(path, 0600);
  if (!created) return failed(created.error());
  if (auto s = fs::writeAll(created->fd(), secret.data(), secret.size(), path); !s) {
    ::unlink(path.c_str());  // an empty secret file would stop every later start
    return failed(s.error());
  }
  return secret;
}

std::string mintToken(const std::string& secret, const Claims& c) {
  json::Object p = json::Object::object();
  p["url"] = c.url;
  p["tid"] = c.tid;
  p["sid"] = c.sid;
  if (!c.aid.empty()) p["aid"] = c.aid;
  if (!c.trust.empty()) p["trust"] = c.trust;
  p["iat"] = nowSeconds();
  p["exp"] = c.exp != 0 ? c.exp : nowSeconds() + kTokenLifetime;
  const std::string signingInput =
      text::base64urlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + text::base64urlEncode(json::encode(p));
  return signingInput + "." + text::base64urlEncode(hmac(secret, signingInput));
}

Result<Claims> verifyToken(const std::string& secret, const std::string& token) {
  const auto dot2 = token.rfind('.');
  const auto dot1 = dot2 == std::string::npos || dot2 == 0 ? std::string::npos : token.rfind('.', dot2 - 1);
  if (dot1 == std::string::npos) return failed(plainError("malformed token"));
  const std::string expected = hmac(secret, std::string_view(token).substr(0, dot2));
  const auto sig = text::base64urlDecode(std::string_view(token).substr(dot2 + 1));
  if (!sig || !sameSecret(*sig, expected)) return failed(plainError("bad token signature"));
  const auto payload = text::base64urlDecode(std::string_view(token).substr(dot1 + 1, dot2 - dot1 - 1));
  if (!payload) return failed(plainError("malformed token"));
  auto v = nlohmann::json::parse(*payload, nullptr, false);
  if (!v.is_object()) return failed(plainError("malformed token"));
  Claims c;
  c.url = v.value("url", "");
  c.tid = v.value("tid", "");
  c.sid = v.value("sid", "");
  c.aid = v.value("aid", "");
  c.trust = v.value("trust", "");
  c.exp = v.value("exp", 0LL);
  if (c.exp < nowSeconds()) return failed(plainError("token expired"));
  return c;
}

}  // namespace vt::dev
