// vt-devservice: a local stand-in for the deploy service.
//
//   vt-devservice [--listen 127.0.0.1] [--port 8787] [--data DIR] [--port-file F]
//                 [--tls-cert F --tls-key F] [--refuse-exchange ERROR [--refuse-description TEXT]]
//   vt-devservice token --site HOST [--app APP_ID] [--data DIR] [--endpoint URL]
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "deployer/platform/flags.h"
#include "devservice/service.h"

namespace {

const char* kUsage =
    "usage: vt-devservice [--listen ADDR] [--port N] [--data DIR] [--port-file FILE]\n"
    "                     [--tls-cert FILE --tls-key FILE] [--refuse-exchange ERROR [--refuse-description TEXT]]\n"
    "       vt-devservice token --site HOST [--app APP_ID] [--data DIR] [--endpoint URL]\n";

int tokenCommand(const std::vector<std::string>& args) {
  std::string site, app, data = ".vt-devservice", endpoint;
  vt::flags::FlagSet set("token", std::cerr);
  set.text("site", &site);
  set.text("app", &app);
  set.text("data", &data);
  set.text("endpoint", &endpoint);
  set.setUsage([] { std::cerr << kUsage; });
  if (set.parse(args) != vt::flags::FlagSet::Outcome::ok) return 2;
  if (site.empty()) {
    std::cerr << "vt-devservice token: --site is required\n" << kUsage;
    return 2;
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
  std::cout << vt::dev::mintToken(*secret, c) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "token") return tokenCommand({args.begin() + 1, args.end()});

  std::string listen = "127.0.0.1", port = "8787", data = ".vt-devservice", portFile, cert, key, refuse, refuseDesc;
  vt::flags::FlagSet set("vt-devservice", std::cerr);
  set.text("listen", &listen);
  set.text("port", &port);
  set.text("data", &data);
  set.text("port-file", &portFile);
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
  if (cert.empty() != key.empty()) {
    std::cerr << "vt-devservice: --tls-cert and --tls-key go together\n";
    return 2;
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
  vt::dev::Config config;
  config.dataDir = data;
  config.refuseError = refuse;
  config.refuseDescription = refuseDesc;
  vt::dev::Service service(config, *secret);
  service.install(*server);

  const int bound = port == "0" ? server->bind_to_any_port(listen) : (server->bind_to_port(listen, std::stoi(port)) ? std::stoi(port) : -1);
  if (bound <= 0) {
    std::cerr << "vt-devservice: cannot listen on " << listen << ":" << port << "\n";
    return 1;
  }
  const std::string host = listen.find(':') != std::string::npos ? "[" + listen + "]" : listen;
  const std::string base = std::string(cert.empty() ? "http" : "https") + "://" + host + ":" + std::to_string(bound);
  service.setPublicBase(base);
  std::ofstream(data + "/endpoint") << base << "/v1/releases\n";
  if (!portFile.empty()) {
    const std::string tmp = portFile + ".tmp";
    std::ofstream(tmp) << bound << "\n";
    std::filesystem::rename(tmp, portFile);
  }
  std::cout << "vt-devservice listening on " << base << "\n"
            << "  releases endpoint: " << base << "/v1/releases\n"
            << "  a deploy token:    vt-devservice token --data " << data << " --site <host>\n"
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
