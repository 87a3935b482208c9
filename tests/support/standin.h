#pragma once
// The stand-in's release calls made straight over HTTP, as vt-deploy makes
// them, for tests that need many releases fast or a step in between.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>

#include "deployer/platform/buffer.h"
#include "deployer/zipwriter.h"

namespace vt::testing {

/// An archive of `files` (name to content), as vt-deploy packs a folder.
inline std::string zipOf(const std::map<std::string, std::string>& files) {
  ByteBuffer buf;
  ZipWriter w(buf);
  for (const auto& [name, content] : files) {
    if (!w.create(name) || !w.write(content.data(), content.size())) throw std::runtime_error("zip " + name);
  }
  if (!w.close()) throw std::runtime_error("zip close");
  return std::string(buf.view());
}

class Releases {
 public:
  Releases(int port, std::string token) : c_("127.0.0.1", port), auth_{{"Authorization", "Bearer " + token}} {
    c_.set_keep_alive(true);
    c_.set_tcp_nodelay(true);
  }

  /// A new release holding `files`, uploaded and checked: its id, or "" (a
  /// test failure is added).
  std::string upload(const std::map<std::string, std::string>& files, const std::string& appId = "") {
    const std::string body = appId.empty() ? "" : nlohmann::json{{"appId", appId}}.dump();
    auto created = c_.Post("/v1/releases", auth_, body, "application/json");
    if (!created || created->status != 201) {
      ADD_FAILURE() << "create release: " << (created ? created->status : -1);
      return "";
    }
    const auto j = nlohmann::json::parse(created->body);
    const std::string uploadUrl = j["uploadUrl"];
    const std::string path = uploadUrl.substr(uploadUrl.find("/v1/"));
    auto put = c_.Put(path, zipOf(files), "application/zip");
    if (!put || put->status != 200) {
      ADD_FAILURE() << "upload: " << (put ? put->status : -1) << " " << (put ? put->body : "");
      return "";
    }
    return j["releaseId"];
  }

  /// Publishes release `id`: the status of the answer.
  int publish(const std::string& id, const std::string& appId = "") {
    nlohmann::json body{{"releaseId", id}};
    if (!appId.empty()) body["appId"] = appId;
    auto r = c_.Post("/v1/publish", auth_, body.dump(), "application/json");
    return r ? r->status : -1;
  }

 private:
  httplib::Client c_;
  httplib::Headers auth_;
};

}  // namespace vt::testing
