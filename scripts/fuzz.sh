#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time,
# starting from the seed corpus in fuzz/corpus/<target>/. New inputs go to a
# scratch folder; a crash leaves its input in build-fuzz/ and fails the run.
#   bash scripts/fuzz.sh [seconds per target, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
bash scripts/deps.sh --fuzz
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_FUZZ=ON -DVT_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target fuzz_token fuzz_url fuzz_tags fuzz_flags fuzz_replies fuzz_github_url >/dev/null
status=0
for target in token url tags flags replies github_url; do
  work="build-fuzz/corpus/$target"
  mkdir -p "$work"
  echo "== fuzz_$target (${seconds}s)"
  if ! (cd build-fuzz && "./fuzz/fuzz_$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=0 "corpus/$target" "../fuzz/corpus/$target" 2>&1 | tail -n 3); then
    status=1
  fi
  [ "${PIPESTATUS[0]:-0}" = 0 ] || status=1
done
ls build-fuzz/crash-* build-fuzz/leak-* build-fuzz/timeout-* 2>/dev/null && status=1
exit $status
