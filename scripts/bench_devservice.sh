#!/usr/bin/env bash
# vt-devservice beside nginx, serving the same deployed site: the Python
# documentation from Debian's python3-doc is deployed to the stand-in, which
# serves it out of the release's archive, and nginx serves the same archive
# unpacked into a folder. wrk (8
# connections, 2 threads) asks each for the same page, in alternating
# rounds; the medians of requests per second are printed side by side.
#   bash scripts/bench_devservice.sh [--rounds N] [--seconds S]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=3 seconds=5
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    *) echo "usage: $0 [--rounds N] [--seconds S]" >&2; exit 2 ;;
  esac
done
bash scripts/deps.sh --with wrk python3-doc nginx-light
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVT_BENCH=ON -DVT_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target vt-deploy vt-devservice >/dev/null
docs=$(ls -d /usr/share/doc/python3.*/html | tail -n 1)

work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; rm -rf "$work"; }
trap cleanup EXIT
./build-bench/vt-devservice --port 0 --data "$work/service" --port-file "$work/port" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(cat "$work/port")
token=$(./build-bench/vt-devservice token --data "$work/service" --site bench.local 2>/dev/null)
release=$(VANTREEL_TOKEN="$token" ./build-bench/vt-deploy --json --yes "$docs" | sed -n 's/.*"releaseId":"\([^"]*\)".*/\1/p')

# The release as nginx serves a site: its archive unpacked.
python3 -m zipfile -e "$work/service/releases/$release/site.zip" "$work/site"

nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  default_type text/html;
  server { listen 127.0.0.1:$nginx_port; root $work/site; }
}
CONF
nginx -e "$work/nginx/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
sleep 0.5

page=library/os.html
python3 - "$rounds" "$seconds" "http://127.0.0.1:$port/s/bench.local/$page" "http://127.0.0.1:$nginx_port/$page" <<'PY'
import re, statistics, subprocess, sys
rounds, seconds, standin, nginx = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
def rps(url):
    out = subprocess.run(["wrk", "-t2", "-c8", "-d" + seconds + "s", url], capture_output=True, text=True, check=True).stdout
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
res = {"vt-devservice": [], "nginx": []}
for r in range(rounds):
    for name, url in ([("vt-devservice", standin), ("nginx", nginx)] if r % 2 == 0 else [("nginx", nginx), ("vt-devservice", standin)]):
        res[name].append(rps(url))
med = {k: statistics.median(v) for k, v in res.items()}
print(f"requests per second for one page, wrk -t2 -c8, {rounds} alternating rounds of {seconds} s (median):")
print(f"  vt-devservice {med['vt-devservice']:10.0f}")
print(f"  nginx         {med['nginx']:10.0f}")
print(f"  vt-devservice / nginx = {med['vt-devservice'] / med['nginx']:.2f} (target >= 0.7)")
PY
