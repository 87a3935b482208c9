#!/usr/bin/env bash
# The main job, end to end on this machine: build vt-deploy and the local
# stand-in service, start the service, deploy the example site, fetch the live
# URL to show the page is served, and stop the service.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/standin.sh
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
