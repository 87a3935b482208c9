#!/usr/bin/env bash
# The main job, end to end on this machine: build vt-deploy and the local
# stand-in service, start the service, deploy the example site, fetch the live
# URL to show the page is served, deploy the example single-page application
# and fetch its page, a script by absolute path, a deep link and a missing
# asset at its site's own origin, and stop the service.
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

# A framework-shaped single-page application (absolute /assets/ paths,
# routes in the browser) at its site's own origin, as a browser would ask.
echo
echo "$ VANTREEL_TOKEN=<token> vt-deploy --yes examples/spa"
VANTREEL_TOKEN="$(./build/vt-devservice token --data "$work/service" --site app.local 2>/dev/null)" \
  ./build/vt-deploy --yes examples/spa | tee "$work/spa"
spa=$(sed -n 's/^✓ Deployed\. Release .* is live at //p' "$work/spa")
for path in / /assets/index-9b7e3d.js /dashboard/settings /assets/missing.js; do
  got=$(curl -sS -o "$work/body" -w '%{http_code} %{content_type}' -H 'Accept: text/html,*/*' "${spa%/}$path")
  what="the page shell"
  case "$path" in
    /assets/index-*) what="the app's script" ;;
    /dashboard/*) what="the app's 404.html, its page shell: the route renders in the browser" ;;
    /assets/missing.js) what="a missing asset" ;;
  esac
  grep -q 'id="app"' "$work/body" || [ "$what" != "the page shell" ] || what="not the page shell"
  printf '  %-24s %s  (%s)\n' "$path" "$got" "$what"
done
echo "Open $spa in a browser on this machine to see it; scripts/browser_check.sh does so in headless Chromium."
