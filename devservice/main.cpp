// vt-devservice: a local stand-in for the deploy service.
//
//   vt-devservice [--listen 127.0.0.1] [--port 8787] [--data DIR] [--port-file F] [--public-url URL]
//                 [--tls-cert F --tls-key F] [--refuse-exchange ERROR [--refuse-description TEXT]]
//   vt-devservice token --site HOST [--app APP_ID] [--data DIR] [--endpoint URL] [--lifetime DURATION]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include "deployer/platform/flags.h"
#include "deployer/platform/text.h"
#include "deployer/platform/url.h"
#include "devservice/service.h"

namespace {

const char* kUsage =
    "usage: vt-devservice [--listen ADDR] [--port N] [--data DIR] [--port-file FILE] [--public-url URL]\n"
    "                     [--max-uploads N]\n"
    "                     [--tls-cert FILE --tls-key FILE] [--refuse-exchange ERROR [--refuse-description TEXT]]\n"
    "       vt-devservice token --site HOST [--app APP_ID] [--data DIR] [--endpoint URL] [--lifetime DURATION]\n";

// Workers for connections: enough that a few slow or idle clients cannot
// take every one, few enough to stay small.
constexpr size_t kWorkers = 64;

// A port number from 0 to 65535, or nullopt.
std::optional<int> parsePort(const std::string& s) {
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const int p = std::stoi(s);
  if (p > 65535) return std::nullopt;
  return p;
}

// "90", "90s", "15m", "12h", "7d" as seconds; nullopt for anything else.
std::optional<long long> parseLifetime(const std::string& s) {
  if (s.empty() || s.size() > 12) return std::nullopt;
  long long unit = 1;
  std::string digits = s;
  switch (s.back()) {
    case 's': unit = 1; digits.pop_back(); break;
    case 'm': unit = 60; digits.pop_back(); break;
    case 'h': unit = 3600; digits.pop_back(); break;
    case 'd': unit = 86400; digits.pop_back(); break;
    default: break;
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const long long n = std::stoll(digits);
  if (n <= 0 || n > 366LL * 86400 / unit) return std::nullopt;
  return n * unit;
}

std::string describe(long long seconds) {
  if (seconds % 86400 == 0) return std::to_string(seconds / 86400) + (seconds == 86400 ? " day" : " days");
  if (seconds % 3600 == 0) return std::to_string(seconds / 3600) + (seconds == 3600 ? " hour" : " hours");
  if (seconds % 60 == 0) return std::to_string(seconds / 60) + (seconds == 60 ? " minute" : " minutes");
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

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

int tokenCommand(const std::vector<std::string>& args) {
  std::string site, app, data = ".vt-devservice", endpoint, lifetime;
  vt::flags::FlagSet set(std::cerr);
  set.text("site", &site);
  set.text("app", &app);
  set.text("data", &data);
  set.text("endpoint", &endpoint);
  set.text("lifetime", &lifetime);
  set.setUsage([] { std::cerr << kUsage; });
  switch (set.parse(args)) {
    case vt::flags::FlagSet::Outcome::help: return 0;
    case vt::flags::FlagSet::Outcome::error: return 2;
    case vt::flags::FlagSet::Outcome::ok: break;
  }
  if (site.empty()) {
    std::cerr << "vt-devservice token: --site is required\n" << kUsage;
    return 2;
  }
  long long seconds = vt::dev::kTokenLifetime;
  if (!lifetime.empty()) {
    const auto parsed = parseLifetime(lifetime);
    if (!parsed) {
      std::cerr << "vt-devservice token: --lifetime takes a duration such as 90s, 15m, 12h or 7d (at most a year), not "
                << vt::text::quote(lifetime) << "\n";
      return 2;
    }
    seconds = *parsed;
  }
  if (endpoint.empty()) {
    std::ifstream in(data + "/endpoint");
    std::getline(in, endpoint);
  }
  if (endpoint.empty()) {
    std::cerr << "vt-devservice token: no --endpoint, and no running service has written " << data << "/endpoint\n";
    return 2;
  }
  auto secret = vt::dev::loadSecret(data);
  if (!secret) {
    std::cerr << "vt-devservice token: " << secret.error().text() << "\n";
    return 1;
  }
  vt::dev::Claims c;
  c.url = endpoint;
  c.tid = "dev-workspace";
  c.sid = site;
  c.aid = app;
  c.exp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
          seconds;
  std::cout << vt::dev::mintToken(*secret, c) << "\n";
  std::cerr << "vt-devservice token: valid for " << describe(seconds) << " (--lifetime sets another)\n";
  return 0;
}

int serve(const std::vector<std::string>& args) {
  std::string listen = "127.0.0.1", portText = "8787", data = ".vt-devservice", portFile, cert, key, refuse, refuseDesc,
              publicURL, maxUploads = "4";
  vt::flags::FlagSet set(std::cerr);
  set.text("listen", &listen);
  set.text("port", &portText);
  set.text("data", &data);
  set.text("port-file", &portFile);
  set.text("public-url", &publicURL);
  set.text("max-uploads", &maxUploads);
  set.text("tls-cert", &cert);
  set.text("tls-key", &key);
  set.text("refuse-exchange", &refuse);
  set.text("refuse-description", &refuseDesc);
  set.setUsage([] { std::cerr << kUsage; });
  switch (set.parse(args)) {
    case vt::flags::FlagSet::Outcome::help: return 0;
    case vt::flags::FlagSet::Outcome::error: return 2;
    case vt::flags::FlagSet::Outcome::ok: break;
  }
  const auto port = parsePort(portText);
  if (!port) {
    std::cerr << "vt-devservice: --port takes a number from 0 to 65535, not " << vt::text::quote(portText) << "\n";
    return 2;
  }
  if (cert.empty() != key.empty()) {
    std::cerr << "vt-devservice: --tls-cert and --tls-key go together\n";
    return 2;
  }
  if (maxUploads.empty() || maxUploads.size() > 3 || maxUploads.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(maxUploads) < 1) {
    std::cerr << "vt-devservice: --max-uploads takes a number from 1 to 999, not " << vt::text::quote(maxUploads) << "\n";
    return 2;
  }
  std::string publicBase = vt::text::trimTrailingSlashes(vt::text::trim(publicURL));
  if (!publicBase.empty()) {
    const auto u = vt::url::parse(publicBase);
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || !u->rawQuery.empty() ||
        u->hasFragment) {
      std::cerr << "vt-devservice: --public-url takes an http or https URL without query, such as "
                   "https://deploy.localhost:8443, not "
                << vt::text::quote(publicURL) << "\n";
      return 2;
    }
  }
  auto secret = vt::dev::loadSecret(data);
  if (!secret) {
    std::cerr << "vt-devservice: " << secret.error().text() << "\n";
    return 1;
  }

  // Interrupts are taken by a thread of their own, which stops the server.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::unique_ptr<httplib::Server> server =
      cert.empty() ? std::make_unique<httplib::Server>() : std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  if (!server->is_valid()) {
    std::cerr << "vt-devservice: cannot use the TLS certificate " << cert << " and key " << key << "\n";
    return 1;
  }
  // A port in use is an error, never shared: no SO_REUSEPORT. Replies go out
  // at once (no Nagle delay) on kept-alive connections.
  server->set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
  server->set_tcp_nodelay(true);
  server->set_read_timeout(5, 0);
  server->set_write_timeout(5, 0);
  server->set_keep_alive_timeout(5);
  server->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };

  vt::dev::Config config;
  config.dataDir = data;
  config.refuseError = refuse;
  config.refuseDescription = refuseDesc;
  config.maxConcurrentUploads = std::stoi(maxUploads);
  vt::dev::Service service(config, *secret);
  service.install(*server);

  const int bound = *port == 0 ? server->bind_to_any_port(listen) : (server->bind_to_port(listen, *port) ? *port : -1);
  if (bound <= 0) {
    std::cerr << "vt-devservice: cannot listen on " << listen << ":" << portText << ": "
              << (errno != 0 ? vt::text::errnoText(errno) : "address in use or not available")
              << " (is another vt-devservice running there? --port 0 picks a free port)\n";
    return 1;
  }
  const std::string host = listen.find(':') != std::string::npos ? "[" + listen + "]" : listen;
  const std::string listening = std::string(cert.empty() ? "http" : "https") + "://" + host + ":" + std::to_string(bound);
  const std::string base = publicBase.empty() ? listening : publicBase;
  service.setPublicBase(base);
  if (std::string err = writeFileAtomically(data + "/endpoint", base + "/v1/releases\n"); !err.empty()) {
    std::cerr << "vt-devservice: " << err << "\n";
    return 1;
  }
  if (!portFile.empty()) {
    if (std::string err = writeFileAtomically(portFile, std::to_string(bound) + "\n"); !err.empty()) {
      std::cerr << "vt-devservice: " << err << "\n";
      return 1;
    }
  }
  std::cout << "vt-devservice listening on " << listening << "\n";
  if (base != listening) std::cout << "  public URL:        " << base << "\n";
  std::cout << "  releases endpoint: " << base << "/v1/releases\n"
            << "  a deploy token:    vt-devservice token --data " << data << " --site <host>\n"
            << "  published sites:   " << base << "/s/<host>/<path>\n"
            << std::flush;

  std::thread waiter([&server, stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    server->stop();
  });
  server->listen_after_bind();
  // The server may also have stopped on its own; wake the waiter either way.
  kill(getpid(), SIGTERM);
  waiter.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A client that goes away mid-reply must not end the service.
  signal(SIGPIPE, SIG_IGN);
  try {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (!args.empty() && args[0] == "token") return tokenCommand({args.begin() + 1, args.end()});
    return serve(args);
  } catch (const std::exception& e) {
    std::cerr << "vt-devservice: " << e.what() << "\n";
    return 1;
  }
}
