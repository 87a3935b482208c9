// A publish that answered is what every later request sees, whatever else
// runs at once: many real readers on keep-alive connections while releases
// are made and published in a loop, and the validators and caching headers
// a browser or a shared cache revalidates with after a rollback.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "devservice/store.h"
#include "support/fixtures.h"
#include "support/process.h"
#include "support/standin.h"

namespace vt {
namespace {

using Clock = std::chrono::steady_clock;

std::string page(int version) { return "<p>v" + std::to_string(version) + "</p>"; }

// 12 readers on keep-alive connections and one writer that publishes again
// and again: it flips the site between its two newest releases, and every
// few flips makes, uploads and publishes a new one (old ones pruned as they
// go). A
// read that began after a publish answered, with no other publish begun
// meanwhile, shows that publish's release, and no read fails. Runs for a
// bounded time and stops at the first stale answer.
TEST(Consistency, EveryRequestAfterAPublishSeesIt) {
  testing::DevService svc;
  testing::Releases releases(svc.port(), svc.token("race.local"));
  std::vector<std::pair<std::string, std::string>> flip;  // release id, its page
  for (int v : {1, 2}) flip.emplace_back(releases.upload({{"index.html", page(v)}}), page(v));
  ASSERT_EQ(releases.publish(flip[0].first), 200);
  std::mutex mu;
  long started = 0, answered = 0;  // publishes begun and answered
  std::string live = page(1);      // what the last answered publish made live
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0}, checked{0};
  std::string failure;
  auto fail = [&](std::string why) {
    std::lock_guard<std::mutex> lock(mu);
    if (failure.empty()) failure = std::move(why);
    stop = true;
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 12; ++i) {
    readers.emplace_back([&] {
      httplib::Client c("127.0.0.1", svc.port());
      c.set_keep_alive(true);
      while (!stop) {
        long before = 0, done = 0;
        std::string expected;
        {
          std::lock_guard<std::mutex> lock(mu);
          before = started;
          done = answered;
          expected = live;
        }
        auto r = c.Get("/s/race.local/");
        ++reads;
        if (!r || r->status != 200) {
          fail("a read failed: " + (r ? std::to_string(r->status) + " " + r->body : "no answer (" + httplib::to_string(r.error()) + ")"));
          return;
        }
        std::lock_guard<std::mutex> lock(mu);
        if (before != done || started != before) continue;  // a publish overlapped the read
        ++checked;
        if (r->body != expected && failure.empty()) {
          failure = r->body + " was served after the publish of " + expected + " had answered";
          stop = true;
        }
      }
    });
  }
  const auto until = Clock::now() + std::chrono::seconds(6);
  long publishes = 0;
  for (int version = 3; !stop && Clock::now() < until; ++publishes) {
    // The two newest releases take turns, so pruning never takes one.
    std::pair<std::string, std::string> next = flip[publishes % 2];
    if (publishes % 25 == 24) {
      next = {releases.upload({{"index.html", page(version)}}), page(version)};
      flip[publishes % 2] = next;
      ++version;
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      ++started;
    }
    if (next.first.empty() || releases.publish(next.first) != 200) {
      fail("the writer failed at " + next.second);
      break;
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      ++answered;
      live = next.second;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(publishes % 3));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failure, "");
  EXPECT_GT(publishes, 200) << "too few publishes to mean anything";
  EXPECT_GT(checked.load(), 1000) << "too few reads between publishes to mean anything";
  std::cout << "[ figures  ] " << publishes << " publishes, " << reads.load() << " reads (" << checked.load()
            << " between two publishes)" << (failure.empty() ? ", no stale answer" : "") << "\n";
}

// The records are one SQLite connection shared by every thread: writes that
// tell the caches of a change (publishes, apps made and deleted) run on
// several threads at once beside readers and the retention's pruning and
// checkpoints, as the service's handlers do. Every call answers, none
// fails, and what each writer published last is live at the end. A
// statement finished outside the store's lock corrupts the connection's
// lists within a second or two here: calls then spin for ever or fail, so
// the threads are given a deadline.
TEST(Consistency, TheRecordsTakeChangesFromEveryThreadAtOnce) {
  testing::TempDir dir;
  auto opened = dev::Store::open(dir.str() + "/records.db");
  ASSERT_TRUE(opened) << opened.error().text();
  dev::Store& store = **opened;
  std::atomic<long> told{0};
  store.setOnAppsChanged([&told](const std::string&) { ++told; });
  constexpr int kWriters = 4;
  std::vector<std::string> apps(kWriters), lastPublished(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    auto app = store.createApp("many.local", "/w" + std::to_string(w) + "/", "w");
    ASSERT_TRUE(app && *app);
    apps[w] = (*app)->id;
  }
  std::mutex mu;
  std::string failure;
  auto fail = [&](const std::string& why) {
    std::lock_guard<std::mutex> lock(mu);
    if (failure.empty()) failure = why;
  };
  const auto until = Clock::now() + std::chrono::seconds(2);
  std::atomic<int> running{0};
  std::condition_variable finished;
  std::vector<std::thread> threads;
  auto start = [&](auto body) {
    ++running;
    threads.emplace_back([&, body] {
      body();
      std::lock_guard<std::mutex> lock(mu);
      if (--running == 0) finished.notify_all();
    });
  };
  for (int w = 0; w < kWriters; ++w) {
    start([&, w] {
      for (long n = 0; Clock::now() < until; ++n) {
        auto r = store.createRelease("many.local", apps[w], "k", 1000);
        if (!r) return fail("create: " + r.error().text());
        if (!store.transition(r->id, dev::ReleaseState::created, dev::ReleaseState::ready).value_or(false))
          return fail("transition of " + r->id);
        if (!store.publish(r->id, 1000 + n).value_or(false)) return fail("publish of " + r->id);
        lastPublished[w] = r->id;
        auto other = store.createApp("many.local", "/w" + std::to_string(w) + "/x/", "x");
        if (!other || !*other) return fail("an app made and deleted");
        if (!store.deleteApp((*other)->id)) return fail("delete of " + (*other)->id);
        if (!store.prune(apps[w], 2)) return fail("prune");
      }
    });
  }
  start([&] {
    while (Clock::now() < until) {
      if (!store.apps("many.local") || !store.allApps()) return fail("a read of the apps");
      if (auto s = store.checkpoint(); !s) return fail("checkpoint: " + s.error().text());
    }
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    if (!finished.wait_for(lock, std::chrono::seconds(60), [&] { return running == 0; })) {
      std::fprintf(stderr, "the store's calls have not returned 58 s past their deadline\n");
      std::abort();  // the threads are stuck inside SQLite and cannot be joined
    }
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failure, "");
  for (int w = 0; w < kWriters; ++w) {
    auto app = store.app(apps[w]);
    ASSERT_TRUE(app && *app);
    EXPECT_EQ((*app)->live, lastPublished[w]);
  }
  EXPECT_GT(told.load(), 200) << "too few changes to mean anything";
}

// After a rollback (an older release published over a newer one), every
// validator a client holds for the newer content gets 200 with the live
// content, If-Modified-Since alone included, even when both publishes fall
// within one second. Live URLs are revalidated on every use; release URLs
// never change and say so.
TEST(Consistency, ValidatorsAndCachingAfterARollback) {
  testing::DevService svc;
  testing::Releases releases(svc.port(), svc.token("back.local"));
  const std::string older = releases.upload({{"index.html", page(1)}});
  const std::string newer = releases.upload({{"index.html", page(2)}});
  ASSERT_EQ(releases.publish(older), 200);
  ASSERT_EQ(releases.publish(newer), 200);
  // Two publishes within a second date the second one a second later, so
  // its time is shown as now until then; past it, the validators settle.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  httplib::Client c("127.0.0.1", svc.port());
  auto get = [&c](const httplib::Headers& h = {}) {
    auto r = c.Get("/s/back.local/", h);
    if (!r) throw std::runtime_error("no answer");
    return *r;
  };
  const auto live = get();
  ASSERT_EQ(live.body, page(2));
  EXPECT_EQ(live.get_header_value("Cache-Control"), "no-cache");
  const std::string etag = live.get_header_value("ETag"), modified = live.get_header_value("Last-Modified");
  ASSERT_FALSE(etag.empty() || modified.empty());
  // Unchanged: each validator alone gets 304.
  EXPECT_EQ(get({{"If-None-Match", etag}}).status, 304);
  EXPECT_EQ(get({{"If-Modified-Since", modified}}).status, 304);
  // The rollback: whatever a client holds for the newer content gets the
  // older one, now live.
  ASSERT_EQ(releases.publish(older), 200);
  for (const auto& h : {httplib::Headers{{"If-None-Match", etag}}, httplib::Headers{{"If-Modified-Since", modified}},
                        httplib::Headers{{"If-None-Match", etag}, {"If-Modified-Since", modified}}}) {
    const auto after = get(h);
    EXPECT_EQ(after.status, 200) << h.begin()->first;
    EXPECT_EQ(after.body, page(1)) << h.begin()->first;
  }
  // And back again at once, most likely within the same second as the
  // rollback: the date a client just got does not hide the change.
  const std::string rolledBack = get().get_header_value("Last-Modified");
  ASSERT_EQ(releases.publish(newer), 200);
  const auto again = get({{"If-Modified-Since", rolledBack}});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, page(2));
  // A live URL's 404 and a folder's redirect are asked for again too.
  for (const char* path : {"/s/back.local/missing.html", "/s/back.local", "/s/nobody.local/"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-cache") << path;
  }
  // A release's own URL never changes.
  auto fixed = c.Get("/r/" + newer + "/");
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->body, page(2));
  EXPECT_EQ(fixed->get_header_value("Cache-Control"), "public, max-age=31536000, immutable");
  auto notYet = c.Get("/r/rel_unknown/");
  ASSERT_TRUE(notYet);
  EXPECT_EQ(notYet->status, 404);
  EXPECT_EQ(notYet->get_header_value("Cache-Control"), "no-cache");
}

}  // namespace
}  // namespace vt
