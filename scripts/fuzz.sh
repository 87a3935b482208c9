#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time,
# starting from the seed corpus in fuzz/corpus/<target>/. New inputs go to a
# scratch folder; a crash leaves its input in the build folder and fails the
# run.
#   bash scripts/fuzz.sh [seconds per target, default 30] [build folder]
# The build folder (build-fuzz by default) may be one configured already
# with -DVT_FUZZ=ON, as CI's one clang build is; it is configured here when
# it is not.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
dir="${2:-build-fuzz}"
targets=(token url tags flags replies github_url json_stream zip_reader static_host)
if ! grep -qs '^VT_FUZZ:BOOL=ON' "$dir/CMakeCache.txt"; then
  bash scripts/deps.sh --fuzz
  CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_FUZZ=ON -DVT_TESTS=OFF >/dev/null
fi
cmake --build "$dir" -j"$(nproc)" --target "${targets[@]/#/fuzz_}" >/dev/null
status=0
for target in "${targets[@]}"; do
  work="$dir/corpus/$target"
  log="$dir/fuzz_$target.log"
  mkdir -p "$work"
  if (cd "$dir" && "./fuzz/fuzz_$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
        -rss_limit_mb=2048 "corpus/$target" "$OLDPWD/fuzz/corpus/$target") >"$log" 2>&1; then
    echo "fuzz_$target: $(grep -E '^Done' "$log" | tail -n 1)"
  else
    echo "fuzz_$target: FAILED, see $log"
    grep -E 'ERROR|SUMMARY|Test unit written' "$log" | head -n 5
    status=1
  fi
done
exit $status
