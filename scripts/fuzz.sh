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
cmake --build build-fuzz -j"$(nproc)" --target fuzz_token fuzz_url fuzz_tags fuzz_flags fuzz_replies fuzz_github_url fuzz_json_stream fuzz_zip_reader fuzz_static_host >/dev/null
status=0
for target in token url tags flags replies github_url json_stream zip_reader static_host; do
  work="build-fuzz/corpus/$target"
  log="build-fuzz/fuzz_$target.log"
  mkdir -p "$work"
  if (cd build-fuzz && "./fuzz/fuzz_$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
        -rss_limit_mb=2048 "corpus/$target" "../fuzz/corpus/$target") >"$log" 2>&1; then
    echo "fuzz_$target: $(grep -E '^Done' "$log" | tail -n 1)"
  else
    echo "fuzz_$target: FAILED, see $log"
    grep -E 'ERROR|SUMMARY|Test unit written' "$log" | head -n 5
    status=1
  fi
done
exit $status
