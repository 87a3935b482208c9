// The stand-in's caches, driven by hand: the interleaving that once put a
// site's apps from before a publish back after it, forced step by step, and
// each cache's bound.
#include <gtest/gtest.h>

#include "devservice/caches.h"

namespace vt {
namespace {

dev::App app(const std::string& id, const std::string& live) { return dev::App{id, "s", "/", "", live, 0}; }

// A reader misses and reads the records; before it can keep what it read, a
// publish commits and is answered. What the reader read is from before the
// publish and must not be kept.
TEST(Caches, WhatWasReadBeforeAChangeIsNotKeptAfterIt) {
  dev::Caches caches;
  int loads = 0;
  auto before = caches.apps("s", [&] {
    ++loads;
    // The publish lands while the reader is between the records and the cache.
    caches.appsChanged("s");
    return std::vector<dev::App>{app("a", "rel_old")};
  });
  EXPECT_EQ(before->front().live, "rel_old");  // its own answer may be the old one
  auto after = caches.apps("s", [&] {
    ++loads;
    return std::vector<dev::App>{app("a", "rel_new")};
  });
  EXPECT_EQ(after->front().live, "rel_new") << "an answer from before the publish was kept past it";
  EXPECT_EQ(loads, 2);
  // With no change in between, what was read is kept.
  EXPECT_EQ(caches.apps("s", [&] {
    ++loads;
    return std::vector<dev::App>{};
  })->front().live, "rel_new");
  EXPECT_EQ(loads, 2);
}

// A read of the records that failed is the failure, never "no apps", and
// is not kept: the next read tries the records again.
TEST(Caches, AFailedReadIsPassedOnAndNotKept) {
  dev::Caches caches;
  auto failedRead = caches.apps("s", [] { return Result<std::vector<dev::App>>(failed(plainError("database: disk I/O error"))); });
  ASSERT_FALSE(failedRead);
  EXPECT_EQ(failedRead.error().text(), "database: disk I/O error");
  auto read = caches.apps("s", [] { return std::vector<dev::App>{app("a", "r")}; });
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 1u);
}

TEST(Caches, SitesWithoutAppsAreNotKeptAndTheRestStayWithinBounds) {
  dev::Caches::Limits limits;
  limits.sites = 3;
  limits.siteBytes = 100000;
  dev::Caches caches(limits);
  int loads = 0;
  auto load = [&](std::vector<dev::App> apps) {
    return [&loads, apps] {
      ++loads;
      return apps;
    };
  };
  for (int i = 0; i < 3; ++i) caches.apps(std::string(4000, 'x') + std::to_string(i), load({}));
  caches.apps(std::string(4000, 'x') + "0", load({}));
  EXPECT_EQ(loads, 4) << "a site nobody has was kept";
  // Four sites with apps, room for three: the least recently served goes.
  loads = 0;
  for (const char* site : {"a", "b", "c", "a", "d", "a", "c", "b"}) caches.apps(site, load({app("x", "r")}));
  EXPECT_EQ(loads, 5);  // a, b, c, d, then b again (evicted by d)
  // A site larger than all the room there is is served, not kept.
  dev::Caches::Limits tiny;
  tiny.siteBytes = 64;
  dev::Caches small(tiny);
  loads = 0;
  for (int i = 0; i < 2; ++i) small.apps("big", load({app(std::string(100, 'i'), "r")}));
  EXPECT_EQ(loads, 2);
}

}  // namespace
}  // namespace vt
