#!/usr/bin/env bash
# Latency of vt-devservice on kept-alive connections: 200 requests for a
# small page and 200 for a status reply over one connection each, with the
# median and 90th percentile per request. Without TCP_NODELAY a reply split
# in two writes waits ~40 ms for the client's delayed ACK; with it, about a
# millisecond or less.
#   bash scripts/bench_devservice.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/standin.sh
token=$(./build/vt-devservice token --data "$work/service" --site bench.local 2>/dev/null)
VANTREEL_TOKEN="$token" ./build/vt-deploy --yes examples/site >/dev/null 2>&1
python3 - "$port" <<'PY'
import http.client, statistics, sys, time
port = int(sys.argv[1])
def measure(path, n=200):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        conn.request("GET", path)
        r = conn.getresponse()
        r.read()
        times.append((time.perf_counter() - t0) * 1000)
    conn.close()
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.9)]
for label, path in [("static page (/s/bench.local/)", "/s/bench.local/"), ("API reply (/v1/apps, 401)", "/v1/apps")]:
    med, p90 = measure(path)
    print(f"{label:34s} median {med:6.2f} ms   p90 {p90:6.2f} ms   (kept-alive, 200 requests)")
PY
