#pragma once
// The stand-in's release calls made straight over HTTP, as vt-deploy makes
// them, for tests that need many releases fast or a step in between.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>

#include "platform/buffer.h"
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
  Releases(int port, std::string token) : port_(port), auth_{{"Authorization", "Bearer " + token}}, c_(client()) {}

  /// A keep-alive client of the service, for calls of the test's own.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_keep_alive(true);
    c.set_tcp_nodelay(true);
    return c;
  }
  const httplib::Headers& auth() const { return auth_; }

  struct Created {
    std::string id, uploadPath;  ///< the upload URL's path and query
  };
  /// A new release (of `appId`, or of the site's root app); {} on failure
  /// (a test failure is added).
  Created create(const std::string& appId = "") {
    const std::string body = appId.empty() ? "" : nlohmann::json{{"appId", appId}}.dump();
    auto created = c_.Post("/v1/releases", auth_, body, "application/json");
    if (!created || created->status != 201) {
      ADD_FAILURE() << "create release: " << (created ? created->status : -1);
      return {};
    }
    const auto j = nlohmann::json::parse(created->body);
    const std::string uploadUrl = j["uploadUrl"];
    return {j["releaseId"], uploadUrl.substr(uploadUrl.find("/v1/"))};
  }

  /// A new release holding `files`, uploaded and checked: its id, or "" (a
  /// test failure is added).
  std::string upload(const std::map<std::string, std::string>& files, const std::string& appId = "") {
    const Created r = create(appId);
    if (r.id.empty()) return "";
    auto put = c_.Put(r.uploadPath, zipOf(files), "application/zip");
    if (!put || put->status != 200) {
      ADD_FAILURE() << "upload: " << (put ? put->status : -1) << " " << (put ? put->body : "");
      return "";
    }
    return r.id;
  }

  /// Publishes release `id`: the status of the answer.
  int publish(const std::string& id, const std::string& appId = "") {
    nlohmann::json body{{"releaseId", id}};
    if (!appId.empty()) body["appId"] = appId;
    auto r = c_.Post("/v1/publish", auth_, body.dump(), "application/json");
    return r ? r->status : -1;
  }

  /// The release's status reply, or null when there is none (404).
  nlohmann::json status(const std::string& id) {
    auto r = c_.Get("/v1/releases/" + id, auth_);
    if (!r || r->status != 200) return nullptr;
    return nlohmann::json::parse(r->body);
  }

 private:
  int port_;
  httplib::Headers auth_;
  httplib::Client c_;
};

}  // namespace vt::testing
