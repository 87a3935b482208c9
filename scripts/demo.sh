#!/usr/bin/env bash
# The main job, end to end on this machine: build vt-deploy and the local
# stand-in service, start the service, deploy the example site, fetch the live
# URL to show the page is served, and stop the service.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target vt-deploy vt-devservice >/dev/null

work=$(mktemp -d)
service_pid=""
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

./build/vt-devservice --port 0 --data "$work/service" --port-file "$work/port" >"$work/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
[ -s "$work/port" ] || { cat "$work/service.log"; echo "the stand-in service did not start" >&2; exit 1; }
sed 's/^/[service] /' "$work/service.log"

token=$(./build/vt-devservice token --data "$work/service" --site demo.local)
echo
echo "$ VANTREEL_TOKEN=<token> vt-deploy --yes --tag source=examples examples/site"
VANTREEL_TOKEN="$token" ./build/vt-deploy --yes --tag source=examples examples/site | tee "$work/result"

url=$(sed -n 's/^✓ Deployed\. Release .* is live at //p' "$work/result")
echo
echo "$ curl $url"
page=$(curl -fsS "$url")
echo "$page" | sed -n 's:.*<h1>\(.*\)</h1>.*:  served page heading\: \1:p'
echo "$page" | grep -q "Deployed with vt-deploy" && echo "The live URL serves the deployed page."
