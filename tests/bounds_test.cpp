// The stand-in's work is bounded by what the client sent: an archive whose
// entries name the same bytes is refused before it costs, a range near the
// end of a large compressed file costs no inflating, names nobody has cost
// no memory. And what a client owes has a time bound: a flood of clients
// that send a request's headers and then a byte of its body now and then
// cannot keep a third party out; small bodies have a deadline; uploads are
// held to a least rate and may pause longer than other connections idle;
// an upload's check holds no other connection up.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "devservice/server.h"
#include "platform/cores.h"
#include "build_info.h"
#include "support/process.h"
#include "support/server.h"
#include "support/rawzip.h"
#include "support/standin.h"

namespace vt {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using testing::sendAll;

// Waits up to `wait` for the peer to close `fd`; true when it did.
bool closedWithin(int fd, milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char buf[4096];
  return ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0;
}

// What came back on connections that each sent a request: how many were
// answered (a status line and headers, any status) within `deadline`, how
// many closed without an answer, and when the last answer came.
struct Answers {
  int answered = 0;
  int closed = 0;
  milliseconds slowest{0};
};
Answers answersOn(const std::vector<int>& fds, std::chrono::seconds deadline) {
  Answers out;
  std::vector<std::string> got(fds.size());
  std::vector<bool> done(fds.size(), false);
  const auto start = Clock::now();
  for (size_t left = fds.size(); left > 0 && Clock::now() < start + deadline;) {
    std::vector<pollfd> polls;
    std::vector<size_t> which;
    for (size_t i = 0; i < fds.size(); ++i)
      if (!done[i]) polls.push_back({fds[i], POLLIN, 0}), which.push_back(i);
    if (::poll(polls.data(), polls.size(), 200) <= 0) continue;
    for (size_t k = 0; k < polls.size(); ++k) {
      if (polls[k].revents == 0) continue;
      const size_t i = which[k];
      char buf[4096];
      const ssize_t r = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
      if (r > 0) got[i].append(buf, static_cast<size_t>(r));
      if (got[i].rfind("HTTP/1.1 ", 0) == 0 && got[i].find("\r\n\r\n") != std::string::npos) {
        ++out.answered;
        out.slowest = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
      } else if (r > 0) {
        continue;
      } else {
        ++out.closed;
      }
      done[i] = true;
      --left;
    }
  }
  return out;
}

// 512 clients from two addresses (as many as the service takes, at
// --max-connections 512) send the token exchange's headers and then one
// byte of its body every 5 s, reconnecting the moment they are cut. A
// normal request from a third address is still answered, and quickly.
TEST(Bounds, ASlowBodyFloodKeepsNoOneOut) {
  testing::DevServiceOptions o;
  o.extraArgs = {"--max-connections", "512"};
  testing::DevService svc(o);
  std::atomic<bool> stop{false};
  std::atomic<long> cuts{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 512; ++i) {
    flood.emplace_back([&, i] {
      const char* from = i % 2 == 0 ? "127.0.0.2" : "127.0.0.3";
      while (!stop) {
        const int fd = testing::connectFrom(from, svc.port());
        if (fd < 0) {
          std::this_thread::sleep_for(milliseconds(20));
          continue;
        }
        bool open = sendAll(fd, "POST /v1/oidc/token HTTP/1.1\r\nHost: x\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 1000\r\n\r\n");
        while (open && !stop) {
          bool closed = false;
          for (int waited = 0; waited < 5000 && !stop && !closed; waited += 250) closed = closedWithin(fd, milliseconds(250));
          if (closed) break;
          open = sendAll(fd, "a");
        }
        if (!stop) ++cuts;
        ::close(fd);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::vector<long> latencies;
  for (int i = 0; i < 10; ++i) {
    const auto t0 = Clock::now();
    const int fd = testing::connectFrom("127.0.0.4", svc.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "GET /v1/apps HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string reply;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (reply.find("\r\n\r\n") == std::string::npos && ::poll(&p, 1, 10000) > 0) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    latencies.push_back(std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count());
    EXPECT_EQ(reply.rfind("HTTP/1.1 401", 0), 0u) << "a normal request went unanswered under the flood";
    std::this_thread::sleep_for(milliseconds(300));
  }
  stop = true;
  for (auto& t : flood) t.join();
  std::sort(latencies.begin(), latencies.end());
  EXPECT_LT(latencies.back(), 3000);
  EXPECT_GT(cuts.load(), 512) << "the flood was never cut";
  std::cout << "[ figures  ] normal request under a 512-client slow-body flood: median " << latencies[5]
            << " ms, slowest " << latencies.back() << " ms; " << cuts.load() << " flood connections cut\n";
}

// 512 clients from two addresses ask for an 8 MiB file and never read a
// byte of it, reconnecting the moment they are cut, against a service
// limited to the usual 1,024 open files (so to 512 connections, half of
// them). The replies they stall are cut
// under pressure, and the replies hold no descriptor each beyond a share
// of the limit: a normal request from a third address is answered within
// a second, and a deploy goes through.
TEST(Bounds, RepliesNobodyReadsKeepNoOneOut) {
  testing::DevServiceOptions o;
  o.prelude = "ulimit -n 1024";
  testing::DevService svc(o);
  const std::string token = svc.token("stall.local");
  testing::Releases releases(svc.port(), token);
  ASSERT_EQ(releases.publish(releases.upload(
                {{"index.html", "<p>small</p>"}, {"large.bin", testing::randomBytes(size_t{8} << 20, 9)}})),
            200);
  std::atomic<bool> stop{false};
  std::vector<std::thread> flood;
  for (int i = 0; i < 512; ++i) {
    flood.emplace_back([&, i] {
      const char* from = i % 2 == 0 ? "127.0.0.2" : "127.0.0.3";
      while (!stop) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ::close(fd);
        const int c = testing::connectFrom(from, svc.port());
        if (c < 0) {
          std::this_thread::sleep_for(milliseconds(20));
          continue;
        }
        ::setsockopt(c, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        if (sendAll(c, "GET /s/stall.local/large.bin HTTP/1.1\r\nHost: x\r\n\r\n")) {
          // Never read: only notice the end (a cut reaches a client that
          // reads nothing only once the server's side is gone).
          for (bool closed = false; !closed && !stop;) {
            pollfd p{c, POLLRDHUP, 0};
            closed = ::poll(&p, 1, 250) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
          }
        }
        ::close(c);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::vector<long> latencies;
  for (int i = 0; i < 10; ++i) {
    const auto t0 = Clock::now();
    const std::string reply = testing::rawExchange(
        svc.port(), "GET /s/stall.local/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    latencies.push_back(std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count());
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << "a normal request went unanswered: " << reply.substr(0, 100);
    std::this_thread::sleep_for(milliseconds(200));
  }
  const auto deployed = testing::runProcess(testing::vtDeployBin(), {"--yes", VT_EXAMPLE_SITE}, {{"VANTREEL_TOKEN", token}});
  stop = true;
  for (auto& t : flood) t.join();
  std::sort(latencies.begin(), latencies.end());
  EXPECT_LT(latencies.back(), 1000);
  EXPECT_EQ(deployed.code, 0) << deployed.err;
  std::cout << "[ figures  ] a normal request beside 512 clients that never read an 8 MiB reply (1,024 files): median "
            << latencies[5] << " ms, slowest " << latencies.back() << " ms; a deploy meanwhile: exit " << deployed.code << "\n";
}

// Many connections from one address, opened at once, as behind a front or
// under a load test: each sends a request, and every one is answered, none
// closed unanswered. At the default limit 1,000 are served at once; at
// --max-connections 64, 300 that close after their reply take turns
// through the listen queue, and 300 that stay open idle after it make
// room for each other as the idle ones are cut under pressure.
TEST(Bounds, ConnectionsFromOneAddressWaitTheirTurn) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  ASSERT_GE(files.rlim_cur, 1100u) << "this test opens 1,000 connections";
  // Opens `n` connections, sends each the request, and counts the ones
  // answered within 20 s (any status) and those closed without an answer.
  const auto burst = [](int port, int n, const std::string& request) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
      const int fd = testing::connectFrom("127.0.0.1", port);
      if (fd >= 0 && !sendAll(fd, request)) ::close(fd);
      else if (fd >= 0) fds.push_back(fd);
    }
    const Answers a = answersOn(fds, std::chrono::seconds(20));
    for (int fd : fds) ::close(fd);
    return std::pair{a.answered, a.closed + n - static_cast<int>(fds.size())};
  };
  {
    testing::DevService svc;
    const auto [answered, refused] = burst(svc.port(), 1000, "GET /v1/apps HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(answered, 1000);
    EXPECT_EQ(refused, 0);
  }
  testing::DevServiceOptions o;
  o.extraArgs = {"--max-connections", "64"};
  testing::DevService svc(o);
  for (const char* request : {"GET /v1/apps HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                              "GET /v1/apps HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    const auto [answered, refused] = burst(svc.port(), 300, request);
    EXPECT_EQ(answered, 300) << request;
    EXPECT_EQ(refused, 0) << request;
  }
}

// Requests that become ready all at once (they came while the service was
// paused, as on a machine busy elsewhere), 128 on each thread that serves
// connections: every one is answered at once. The library's own loop,
// handed exactly as many ready connections as one wait takes, waited again
// for as long as its next timeout before serving them, and these requests
// went unanswered until the header deadline cut them.
TEST(Bounds, RequestsReadyTogetherAreAnsweredAtOnce) {
  const unsigned lanes = std::max(2u, usableCores());
  if (lanes > 16) GTEST_SKIP() << "128 connections for each of " << lanes << " cores is more than this test opens";
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  ASSERT_GE(files.rlim_cur, 128 * lanes + 100);
  testing::DevService svc;
  std::vector<int> fds;
  for (unsigned i = 0; i < 128 * lanes; ++i) {
    const int fd = testing::connectFrom("127.0.0.1", svc.port());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(milliseconds(500));  // each taken by a thread
  // Three rounds on the same connections, each read to its end before the
  // next: when the ready ones come back together with another event, the
  // library's loop did not wait.
  milliseconds slowest{0};
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(::kill(svc.pid(), SIGSTOP), 0);
    for (int fd : fds) EXPECT_TRUE(sendAll(fd, "GET /v1/apps HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(::kill(svc.pid(), SIGCONT), 0);
    const Answers a = answersOn(fds, std::chrono::seconds(4));
    EXPECT_EQ(a.answered, static_cast<int>(fds.size())) << "round " << round;
    EXPECT_EQ(a.closed, 0) << "round " << round;
    if (a.answered != static_cast<int>(fds.size())) break;
    slowest = std::max(slowest, a.slowest);
    std::this_thread::sleep_for(milliseconds(100));
    for (int fd : fds) {
      char buf[4096];
      while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
      }
    }
  }
  for (int fd : fds) ::close(fd);
  EXPECT_LT(slowest.count(), 2000);
  std::cout << "[ figures  ] " << fds.size() << " requests ready at once, three times: the last answered after "
            << slowest.count() << " ms at the most\n";
}

// Requests that wait unread because the service was paused past the
// deadline for a request's headers (a machine busy elsewhere, a debugger,
// a stopped container) are the service's delay, not their clients': each
// is answered when it runs again. A client that owes its headers is still
// cut at the deadline, paused or not.
TEST(Bounds, APausedServiceCutsNoOneWhoseRequestWaits) {
  testing::DevService svc;
  std::vector<int> waiting;
  for (int i = 0; i < 256; ++i) {
    const int fd = testing::connectFrom("127.0.0.1", svc.port());
    ASSERT_GE(fd, 0);
    waiting.push_back(fd);
  }
  const int owing = testing::connectFrom("127.0.0.1", svc.port());
  ASSERT_GE(owing, 0);
  ASSERT_TRUE(sendAll(owing, "GET /v1/apps HTTP/1.1\r\nHost: x\r\n"));  // never ends its headers
  std::this_thread::sleep_for(milliseconds(300));  // each taken by a thread
  ASSERT_EQ(::kill(svc.pid(), SIGSTOP), 0);
  for (int fd : waiting) EXPECT_TRUE(sendAll(fd, "GET /v1/apps HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(milliseconds(5500));
  ASSERT_EQ(::kill(svc.pid(), SIGCONT), 0);
  const Answers a = answersOn(waiting, std::chrono::seconds(10));
  EXPECT_EQ(a.answered, 256);
  EXPECT_EQ(a.closed, 0);
  // Its deadline moved by the pause, too.
  const Answers cut = answersOn({owing}, std::chrono::seconds(8));
  EXPECT_EQ(cut.closed, 1) << "the client that owed its headers was not cut";
  for (int fd : waiting) ::close(fd);
  ::close(owing);
}

// The service's serving threads as the kernel sees them: for each of its
// epoll sets (a thread's each), by its descriptor, the service's
// descriptors it waits on.
std::map<int, std::set<int>> laneSets(pid_t pid) {
  std::map<int, std::set<int>> sets;
  const std::string proc = "/proc/" + std::to_string(pid);
  for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(fd.path(), ec).string() != "anon_inode:[eventpoll]") continue;
    std::ifstream info(proc + "/fdinfo/" + fd.path().filename().string());
    std::set<int> watched;
    for (std::string word; info >> word;)
      if (word == "tfd:" && info >> word) watched.insert(std::stoi(word));
    sets.emplace(std::stoi(fd.path().filename().string()), std::move(watched));
  }
  return sets;
}

// The service's descriptor for its end of the connection `client` made to
// `port`, found by the pair of ports in the kernel's table of TCP sockets;
// -1 until it is accepted.
int serviceEnd(pid_t pid, int client, int port) {
  sockaddr_in self{};
  socklen_t len = sizeof self;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&self), &len);
  char want[64];
  std::snprintf(want, sizeof want, "0100007F:%04X 0100007F:%04X", static_cast<unsigned>(port),
                static_cast<unsigned>(ntohs(self.sin_port)));
  std::ifstream tcp("/proc/net/tcp");
  std::string inode;
  for (std::string line; std::getline(tcp, line);) {
    if (line.find(want) == std::string::npos) continue;
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 10 && fields >> field; ++i) inode = field;
  }
  if (inode.empty()) return -1;
  const std::string proc = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& fd : std::filesystem::directory_iterator(proc)) {
    std::error_code ec;
    if (std::filesystem::read_symlink(fd.path(), ec).string() == "socket:[" + inode + "]")
      return std::stoi(fd.path().filename().string());
  }
  return -1;
}

// Which serving thread holds each of `clients` (the descriptor of its epoll
// set), once every one is held by one; -1s after two seconds.
std::vector<int> lanesHolding(const testing::DevService& svc, const std::vector<int>& clients) {
  for (const auto start = Clock::now(); Clock::now() < start + std::chrono::seconds(2);
       std::this_thread::sleep_for(milliseconds(20))) {
    const auto sets = laneSets(svc.pid());
    std::vector<int> lanes;
    for (int c : clients) {
      const int end = serviceEnd(svc.pid(), c, svc.port());
      const auto in = std::find_if(sets.begin(), sets.end(), [end](const auto& s) { return s.second.count(end) > 0; });
      if (in == sets.end()) break;
      lanes.push_back(in->first);
    }
    if (lanes.size() == clients.size()) return lanes;
  }
  return std::vector<int>(clients.size(), -1);
}

// Connections `n` at once, as a client opening several does: made while the
// service is stopped, they wait in its listen queue and are taken in one go.
std::vector<int> connectTogether(const testing::DevService& svc, int n) {
  std::vector<int> fds;
  ::kill(svc.pid(), SIGSTOP);
  for (int i = 0; i < n; ++i) fds.push_back(testing::connectFrom("127.0.0.1", svc.port()));
  ::kill(svc.pid(), SIGCONT);
  return fds;
}

// Connections that arrive together are served by one thread, up to eight of
// them, and each new group by the thread holding fewest: a client's
// requests, which come together, then wake one thread, where spread over
// one thread each they woke as many. Connections that come one by one are
// spread. And there is a serving thread for each core the service may run
// on, not for each the machine has.
TEST(Bounds, ConnectionsThatArriveTogetherShareAThread) {
  testing::DevService svc;
  const size_t lanes = laneSets(svc.pid()).size();
  ASSERT_EQ(lanes, std::max(2u, usableCores()));
  const std::vector<int> first = connectTogether(svc, 12);
  const std::vector<int> at = lanesHolding(svc, first);
  ASSERT_NE(at.front(), -1) << "not every connection was found held by a thread";
  for (size_t i = 1; i < 8; ++i) EXPECT_EQ(at[i], at[0]) << "connection " << i << " of a group of eight";
  for (size_t i = 9; i < 12; ++i) EXPECT_EQ(at[i], at[8]) << "connection " << i << ", in the next group";
  EXPECT_NE(at[8], at[0]) << "the second group went to the thread already holding eight";
  // One at a time, each goes to a thread holding fewest at the time.
  std::vector<int> alone;
  for (int i = 0; i < 6; ++i) {
    std::map<int, size_t> held;
    size_t fewest = SIZE_MAX;
    for (const auto& [epoll, watched] : laneSets(svc.pid())) fewest = std::min(fewest, held[epoll] = watched.size());
    std::this_thread::sleep_for(milliseconds(50));
    alone.push_back(testing::connectFrom("127.0.0.1", svc.port()));
    const int lane = lanesHolding(svc, {alone.back()}).front();
    ASSERT_NE(lane, -1);
    EXPECT_EQ(held[lane], fewest)
        << "connection " << i << " alone went to a thread holding more than another";
  }
  for (int fd : first) ::close(fd);
  for (int fd : alone) ::close(fd);

  // Held to three cores (as in a container of three), it serves with three
  // threads.
  if (usableCores() < 4) return;
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  std::string cores;
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 3; ++cpu)
    if (CPU_ISSET(cpu, &mine)) cores += (taken++ > 0 ? "," : "") + std::to_string(cpu);
  testing::DevServiceOptions three;
  three.prelude = "taskset -p -c " + cores + " $$ >/dev/null";
  testing::DevService narrow(three);
  EXPECT_EQ(laneSets(narrow.pid()).size(), 3u);
}

// 4,000 central records that all name one 400 KiB Deflate stream (1.6 GB
// to check, within the release's size limit): refused before the stream
// is inflated even twice.
TEST(Bounds, AnArchiveOfOverlappingEntriesCostsNothing) {
  testing::DevService svc;
  testing::Releases releases(svc.port(), svc.token("overlap.local"));
  std::string noise(400u << 10, '\0');
  uint32_t x = 3;
  for (char& ch : noise) ch = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  testing::Member m = testing::file("a.bin", noise);
  // The first record's entry holds the stream; the others point at it.
  testing::Member pointer = m;
  pointer.data.clear();
  pointer.compressed32 = m.data.size();
  pointer.offset32 = 0;
  std::vector<testing::Member> records(4000, pointer);
  records[0] = m;
  for (size_t i = 0; i < records.size(); ++i) records[i].name = "f" + std::to_string(i);
  const std::string archive = testing::archiveOf(records);
  const auto created = releases.create();
  const double before = svc.cpuSeconds();
  auto c = releases.client();
  c.set_read_timeout(20, 0);
  auto put = c.Put(created.uploadPath, archive, "application/zip");
  const double cpu = svc.cpuSeconds() - before;
  ASSERT_TRUE(put);
  const auto st = releases.status(created.id);
  EXPECT_EQ(st["status"], "failed");
  EXPECT_NE(st.value("failureReason", "").find("two entries start at one place"), std::string::npos) << st;
  EXPECT_LT(cpu, 1.0);
  std::cout << "[ figures  ] 4,000 records of one 400 KiB stream (" << archive.size() / 1024 << " KiB) refused in "
            << cpu << " s of the service's CPU\n";
}

// Ranges near the end of a 64 MiB compressed file, asked for and dropped at
// once: served out of the copy inflated when the release was checked, they
// cost no inflating at all.
TEST(Bounds, RangesIntoLargeCompressedFilesAreCheap) {
  testing::DevService svc;
  testing::Releases releases(svc.port(), svc.token("ranges.local"));
  std::string text;
  while (text.size() < (64u << 20)) text += "line " + std::to_string(text.size()) + " of a large log\n";
  ASSERT_EQ(releases.publish(releases.upload({{"big.log", text}})), 200);
  const double before = svc.cpuSeconds();
  for (int i = 0; i < 20; ++i) {
    const int fd = testing::connectFrom("127.0.0.1", svc.port());
    const uint64_t first = text.size() - 100 - static_cast<uint64_t>(i);
    ASSERT_TRUE(sendAll(fd, "GET /s/ranges.local/big.log HTTP/1.1\r\nHost: x\r\nRange: bytes=" +
                                std::to_string(first) + "-" + std::to_string(first + 23) + "\r\n\r\n"));
    ::close(fd);  // gone before the answer
  }
  httplib::Client c("127.0.0.1", svc.port());
  auto tail = c.Get("/s/ranges.local/big.log", {{"Range", "bytes=-24"}});
  std::this_thread::sleep_for(milliseconds(300));
  const double cpu = svc.cpuSeconds() - before;
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->status, 206);
  EXPECT_EQ(tail->body, text.substr(text.size() - 24));
  EXPECT_LT(cpu, 0.5);
  std::cout << "[ figures  ] 21 ranges near the end of a 64 MiB compressed file, 20 dropped: " << cpu
            << " s of the service's CPU\n";
}

// 10,000 requests for sites nobody has, each named by 4,000 bytes: what
// the service keeps does not grow with them.
TEST(Bounds, NamesNobodyHasCostNoMemory) {
  // What the service keeps, not what AddressSanitizer keeps of what it
  // freed (its quarantine), when the tests are built with it.
  testing::DevServiceOptions measured;
  measured.prelude = "export ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  testing::DevService svc(measured);
  httplib::Client c("127.0.0.1", svc.port());
  c.set_keep_alive(true);
  auto ask = [&c](int from, int to) {
    for (int i = from; i < to; ++i) {
      std::string name = std::to_string(i);
      name += std::string(4000 - name.size(), 'x');
      auto r = c.Get("/s/" + name + "/");
      if (!r || r->status != 404) return false;
    }
    return true;
  };
  ASSERT_TRUE(ask(0, 500));  // the service's own first allocations
  const long before = svc.residentKiB();
  ASSERT_TRUE(ask(500, 10500));
  const long grown = svc.residentKiB() - before;
  EXPECT_LT(grown, 8 * 1024 * testing::kMemoryFactor);
  std::cout << "[ figures  ] 10,000 unknown 4 KB site names: resident set " << before / 1024 << " MiB, then "
            << (before + grown) / 1024 << " MiB\n";
}

// Sinks for the in-process server: an upload (bulk) and a small body. An
// upload's finish waits for `release`, when given, as a long check would.
class Sink final : public dev::BodySink {
 public:
  explicit Sink(bool bulk, std::function<void()> release = nullptr) : bulk_(bulk), release_(std::move(release)) {}
  std::optional<dev::HttpResponse> write(const char*, size_t) override { return std::nullopt; }
  dev::HttpResponse finish() override {
    if (release_) release_();
    return dev::messageResponse(200, "received");
  }
  bool bulk() const override { return bulk_; }

 private:
  bool bulk_;
  std::function<void()> release_;
};

// The first `n` bytes of what the peer sends on `fd` within `wait`; "" if
// nothing came.
std::string answerWithin(int fd, milliseconds wait, size_t n = 12) {
  pollfd p{fd, POLLIN, 0};
  char buf[256] = {0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return "";
  const ssize_t got = ::recv(fd, buf, sizeof buf - 1, 0);
  return got > 0 ? std::string(buf, static_cast<size_t>(got)).substr(0, n) : "";
}

// An upload is checked once received, which can take seconds. A server of
// one thread, with the check held open, still answers another connection;
// the upload is answered once its check ends, and a server stopped then
// waits for it.
TEST(Bounds, AnUploadBeingCheckedHoldsNoOneElseUp) {
  std::mutex mu;
  std::condition_variable cv;
  bool checking = false, released = false;
  auto check = [&] {
    std::unique_lock<std::mutex> lock(mu);
    checking = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  };
  dev::HttpServer::Options o;
  o.limits.threads = 1;
  auto server = dev::HttpServer::start(o, [&](const dev::HttpRequest& req) {
    if (req.method == "GET") return dev::Begin{dev::messageResponse(200, "served"), nullptr};
    return dev::Begin{std::nullopt, std::make_unique<Sink>(true, check)};
  });
  ASSERT_TRUE(server) << server.error().text();
  const int port = (*server)->port();
  const int upload = testing::connectFrom("127.0.0.1", port);
  ASSERT_TRUE(sendAll(upload, "PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nzip"));
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return checking; }));
  }
  const int other = testing::connectFrom("127.0.0.1", port);
  ASSERT_TRUE(sendAll(other, "GET /page HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string answered = answerWithin(other, milliseconds(5000));
  const std::string early = answerWithin(upload, milliseconds(0));
  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
  }
  cv.notify_all();
  EXPECT_EQ(answered, "HTTP/1.1 200") << "another connection waited for the upload's check";
  EXPECT_EQ(early, "") << "the upload was answered before its check ended";
  EXPECT_EQ(answerWithin(upload, milliseconds(5000)), "HTTP/1.1 200");
  ::close(other);
  ::close(upload);
}

// The server with small limits: an upload that moves and pauses for longer
// than any other connection may idle completes; one that trickles is cut
// once a window passes with too few bytes; a small body that trickles is
// cut at its deadline.
TEST(Bounds, UploadsAreHeldToARateAndSmallBodiesToADeadline) {
  dev::HttpServer::Options o;
  o.limits.idleSeconds = 1;
  o.limits.bulkIdleSeconds = 3;
  o.limits.bulkWindow = std::chrono::seconds(2);
  o.limits.bulkBytes = 1000;
  o.limits.body = std::chrono::seconds(1);
  auto server = dev::HttpServer::start(o, [](const dev::HttpRequest& req) {
    return dev::Begin{std::nullopt, std::make_unique<Sink>(req.method == "PUT")};
  });
  ASSERT_TRUE(server) << server.error().text();
  const int port = (*server)->port();
  struct Client {
    const char* name;
    std::string head;
    size_t total;          // body bytes it will send
    size_t piece;          // sent at a time
    milliseconds every;    // between pieces
    milliseconds pauseAt;  // one pause of `pause`, from this time on
    milliseconds pause;
    bool completes;
  } clients[] = {
      {"an upload that moves, and pauses past the idle limit", "PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: 8000\r\n\r\n",
       8000, 200, milliseconds(100), milliseconds(1000), milliseconds(1600), true},
      {"an upload that trickles", "PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: 8000\r\n\r\n", 8000, 1,
       milliseconds(300), milliseconds(0), milliseconds(0), false},
      {"a small body that trickles", "POST /form HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n", 100, 1,
       milliseconds(200), milliseconds(0), milliseconds(0), false},
  };
  std::vector<std::thread> threads;
  std::vector<std::string> outcome(std::size(clients));
  for (size_t i = 0; i < std::size(clients); ++i) {
    threads.emplace_back([&, i] {
      const Client& c = clients[i];
      const int fd = testing::connectFrom("127.0.0.1", port);
      const auto t0 = Clock::now();
      bool paused = false;
      bool sent = sendAll(fd, c.head);
      for (size_t done = 0; sent && done < c.total; done += c.piece) {
        if (!paused && c.pause.count() > 0 && Clock::now() - t0 >= c.pauseAt) {
          std::this_thread::sleep_for(c.pause);
          paused = true;
        }
        if (closedWithin(fd, c.every)) break;
        sent = sendAll(fd, std::string(std::min(c.piece, c.total - done), 'x'));
      }
      const std::string answer = answerWithin(fd, milliseconds(5000));
      outcome[i] = answer.empty() ? "cut" : answer;
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < std::size(clients); ++i)
    EXPECT_EQ(outcome[i], clients[i].completes ? "HTTP/1.1 200" : "cut") << clients[i].name;
}

}  // namespace
}  // namespace vt
