// vt-devservice: a local stand-in for the deploy service. `vt-devservice`
// serves until interrupted; `vt-devservice token` mints a deploy token for
// it. Their options are declared in config.cpp.
#include <sys/resource.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "build_info.h"
#include "platform/text.h"
#include "devservice/config.h"
#include "devservice/datadir.h"
#include "devservice/logs.h"
#include "devservice/server.h"
#include "devservice/service.h"
#include "devservice/tokens.h"

namespace {

// Writes `content` to `path` through a temporary file and a rename, so a
// reader never sees half of it. Gives the error text, or "".
std::string writeFileAtomically(const std::string& path, const std::string& content) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << content;
    out.flush();
    if (!out) return "cannot write " + tmp;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return ec ? "cannot write " + path + ": " + ec.message() : "";
}

// Whether a browser on this machine reaches a service listening on
// `listen` at localhost (and so at every *.localhost name).
bool reachedAsLocalhost(const std::string& listen) {
  return listen == "localhost" || listen == "0.0.0.0" || listen == "::" || listen == "::1" ||
         listen.rfind("127.", 0) == 0;
}

int tokenCommand(const std::vector<std::string>& args) {
  auto parsed = vt::dev::parseToken(args, std::cerr);
  if (!parsed.config) return parsed.exitCode;
  const vt::dev::TokenConfig& c = *parsed.config;
  std::string endpoint = c.endpoint;
  // A service started a moment ago (the line before, in a script or a
  // pasted block) writes its endpoint once it listens: waited for a few
  // seconds.
  constexpr auto kStartWait = std::chrono::seconds(5);
  const auto until = std::chrono::steady_clock::now() + kStartWait;
  while (endpoint.empty()) {
    std::ifstream in(c.dataDir + "/endpoint");
    std::getline(in, endpoint);
    if (!endpoint.empty() || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (endpoint.empty()) {
    std::cerr << "vt-devservice token: no --endpoint, and no service has written " << c.dataDir
              << "/endpoint (waited 5 s for one that is starting); start one with: vt-devservice --data "
              << c.dataDir << " &\n";
    return 2;
  }
  auto secret = vt::dev::loadSecret(c.dataDir);
  if (!secret) {
    std::cerr << "vt-devservice token: " << secret.error().text() << "\n";
    return 1;
  }
  const long long seconds = c.lifetime != 0 ? c.lifetime : vt::dev::kTokenLifetime;
  vt::dev::Claims claims;
  claims.url = endpoint;
  claims.tid = "dev-workspace";
  claims.sid = c.site;
  claims.aid = c.app;
  claims.exp =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      seconds;
  std::cout << vt::dev::mintToken(*secret, claims) << "\n";
  std::cerr << "vt-devservice token: valid for " << vt::dev::describeLifetime(seconds) << " (--lifetime sets another)\n";
  return 0;
}

int serve(const std::vector<std::string>& args) {
  auto parsed = vt::dev::parseServe(args, std::cerr);
  if (!parsed.config) return parsed.exitCode;
  vt::dev::ServeConfig config = *parsed.config;
  if (config.version) {
    std::cout << "vt-devservice " << vt::kVersion << " (git " << vt::kCommit << ")\n";
    return 0;
  }
  auto secret = vt::dev::loadSecret(config.dataDir);
  if (!secret) {
    std::cerr << "vt-devservice: " << secret.error().text() << "\n";
    return 1;
  }
  auto service = vt::dev::Service::open(config, *secret);
  if (!service) {
    std::cerr << "vt-devservice: " << service.error().text() << "\n";
    return 1;
  }

  // Interrupts are taken here, on the main thread, once the server runs on
  // threads of its own.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  vt::dev::HttpServer::Options options;
  options.listen = config.listen;
  options.port = config.port;
  options.tlsCertFile = config.tlsCert;
  options.tlsKeyFile = config.tlsKey;
  options.limits.connections = config.maxConnections;
  vt::dev::Service& svc = **service;
  // The URLs the service gives out name the port it got: set before the
  // first request can read them.
  const std::string host = config.listen.find(':') != std::string::npos ? "[" + config.listen + "]" : config.listen;
  std::string listening, base, sitesAt;
  options.onListening = [&](int port) {
    listening = std::string(config.tlsCert.empty() ? "http" : "https") + "://" + host + ":" + std::to_string(port);
    base = config.publicBase.empty() ? listening : config.publicBase;
    // Each site at an origin of its own, where a browser resolves it
    // without set-up; a public URL (a front, TLS) names where sites are.
    const bool siteOrigins = config.publicBase.empty() && config.tlsCert.empty() && reachedAsLocalhost(config.listen);
    svc.setPublicBase(base, siteOrigins ? std::optional<int>(port) : std::nullopt);
    sitesAt = siteOrigins ? "http://<site>.localhost:" + std::to_string(port) + "/<path>" : base + "/s/<site>/<path>";
  };
  std::unique_ptr<vt::dev::AccessLog> accessLog;
  if (!config.accessLog.empty()) {
    auto opened = vt::dev::AccessLog::open(config.accessLog);
    if (!opened) {
      std::cerr << "vt-devservice: " << opened.error().text() << "\n";
      return 1;
    }
    accessLog = std::move(*opened);
    options.onAnswered = [&accessLog, &svc](const vt::dev::AnsweredRequest& r) { accessLog->record(r, svc.events()); };
  }
  auto server = vt::dev::HttpServer::start(options, [&svc](const vt::dev::HttpRequest& req) { return svc.handle(req); });
  if (!server) {
    std::cerr << "vt-devservice: " << server.error().text() << "\n";
    return 1;
  }
  const int port = (*server)->port();
  if (std::string err = writeFileAtomically(config.dataDir + "/endpoint", base + "/v1/releases\n"); !err.empty()) {
    std::cerr << "vt-devservice: " << err << "\n";
    return 1;
  }
  if (!config.portFile.empty()) {
    if (std::string err = writeFileAtomically(config.portFile, std::to_string(port) + "\n"); !err.empty()) {
      std::cerr << "vt-devservice: " << err << "\n";
      return 1;
    }
  }
  std::cout << "vt-devservice listening on " << listening << "\n";
  if (base != listening) std::cout << "  public URL:        " << base << "\n";
  std::cout << "  releases endpoint: " << base << "/v1/releases\n"
            << "  a deploy token:    vt-devservice token --data " << config.dataDir << " --site <host>\n"
            << "  published sites:   " << sitesAt << "\n";
  if (!vt::text::hasPrefix(sitesAt, base))
    std::cout << "    (clients that cannot resolve *.localhost: " << base << "/s/<site>/<path>)\n";
  std::cout << "  overview:          " << base << "/\n" << std::flush;
  int sig = 0;
  sigwait(&stopSignals, &sig);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A client that goes away mid-reply must not end the service.
  signal(SIGPIPE, SIG_IGN);
  // Every descriptor the system allows: a connection holds one, and a
  // reply or an upload another.
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  try {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (!args.empty() && args[0] == "token") return tokenCommand({args.begin() + 1, args.end()});
    return serve(args);
  } catch (const std::exception& e) {
    std::cerr << "vt-devservice: " << e.what() << "\n";
    return 1;
  }
}
