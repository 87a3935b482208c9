// The archive buffer and the work split that fills it: every byte lands
// where it was written whatever the size, through growth, moves and takes.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/buffer.h"
#include "platform/pieces.h"

namespace vt {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

char patternAt(size_t i) { return static_cast<char>((i * 131) ^ (i >> 12)); }

// Sizes on both sides of a page and of the size from which the buffer asks
// for huge pages, and one that is no multiple of either.
TEST(ByteBuffer, ExactReservationsHoldEveryByteThroughGrowthMovesAndTakes) {
  for (const size_t n : {size_t{1}, size_t{4095}, size_t{4096}, 32 * kMiB - 1, 32 * kMiB, 50 * kMiB + 123}) {
    SCOPED_TRACE(n);
    ByteBuffer buf;
    char* at = buf.reserveExactly(n);
    ASSERT_NE(at, nullptr);
    if (n >= 32 * kMiB) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(at) % (2 * kMiB), 0u) << "not on a huge-page boundary";
    }
    for (size_t i = 0; i < n; ++i) at[i] = patternAt(i);
    buf.commit(n);
    // Growing past an exact reservation moves or extends the mapping.
    const std::string more(3 * kMiB + 7, 'z');
    buf.append(more.data(), more.size());
    ASSERT_EQ(buf.size(), n + more.size());

    ByteBuffer moved(std::move(buf));
    EXPECT_EQ(buf.size(), 0u);
    ByteBuffer whole;
    whole.append("head", 4);
    whole.take(moved);
    EXPECT_EQ(moved.size(), 0u);
    ASSERT_EQ(whole.size(), 4 + n + more.size());
    const char* d = whole.data();
    ASSERT_EQ(std::string_view(d, 4), "head");
    size_t wrong = 0;
    for (size_t i = 0; i < n; ++i) wrong += d[4 + i] != patternAt(i);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(whole.view().substr(4 + n), more);
  }
}

// Huge pages are counted on only where the kernel gives them on request
// and the process has not turned them off, and only for a buffer large
// enough to ask for them.
TEST(ByteBuffer, HugePagesAreCountedOnOnlyWhereGiven) {
  std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string words;
  std::getline(setting, words);
  const bool given = words.find("[always]") != std::string::npos || words.find("[madvise]") != std::string::npos;
  EXPECT_EQ(ByteBuffer::getsHugePages(64 * kMiB), given) << words;
  EXPECT_FALSE(ByteBuffer::getsHugePages(32 * kMiB - 1));
  ASSERT_EQ(::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0), 0);
  EXPECT_FALSE(ByteBuffer::getsHugePages(64 * kMiB)) << "huge pages turned off for the process";
  ASSERT_EQ(::prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0), 0);
  EXPECT_EQ(ByteBuffer::getsHugePages(64 * kMiB), given);
}

TEST(Pieces, CoverTheRangeOnceOnHugePageBoundaries) {
  for (const size_t n : {size_t{1}, 16 * kMiB, 33 * kMiB + 5, 1024 * kMiB + 4097}) {
    SCOPED_TRACE(n);
    std::mutex m;
    std::vector<std::pair<size_t, size_t>> seen;
    forPieces(n, [&](size_t from, size_t to) {
      std::lock_guard<std::mutex> lock(m);
      seen.emplace_back(from, to);
    });
    std::sort(seen.begin(), seen.end());
    ASSERT_FALSE(seen.empty());
    EXPECT_LE(seen.size(), 4u);
    size_t next = 0;
    for (const auto& [from, to] : seen) {
      EXPECT_EQ(from, next);
      EXPECT_LE(from, to);
      EXPECT_EQ(from % (2 * kMiB), 0u);
      next = to;
    }
    EXPECT_EQ(next, n);
  }
}

}  // namespace
}  // namespace vt
