#!/usr/bin/env bash
# A browser's view of a site deployed to vt-devservice: headless Chromium
# loads a page with an SVG image, a web font and a link to a folder without
# its trailing slash, and the page reports what rendered; the page is loaded
# at the site root and at an app root, each also without its slash. Then a
# page is deployed, loaded, deployed again and loaded again in the same
# browser profile: the browser's cache must show the new page on the next
# navigation. Last, the example application (examples/spa, shaped like a
# framework's build: absolute /assets/ paths, routes in the browser, its page
# shell as 404.html too) is opened at its site's own *.localhost origin, at
# its root, at a deep link and at a path no route knows; then a build of it
# without the 404.html is deployed over it and a deep link must show the new
# version, through the index.html fallback. Prints the results and leaves
# screenshots in build/browser-check.png and build/browser-check-spa.png.
#   bash scripts/browser_check.sh        (installs Chromium when missing)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --with chromium fonts-dejavu-core
font=$(find /usr/share/fonts -name 'DejaVuSans.ttf' -print -quit)
source scripts/standin.sh
cp -r examples/browser-check "$work/site"
mkdir -p "$work/site/fonts"
cp "$font" "$work/site/fonts/probe.ttf"
token=$(./build/vt-devservice token --data "$work/service" --site check.local 2>/dev/null)
url=$(VANTREEL_TOKEN="$token" ./build/vt-deploy --json --yes "$work/site" | sed -n 's/.*"url":"\([^"]*\)".*/\1/p')
# The same site as a preview app, deployed as a pipeline would.
app=$(VANTREEL_OIDC_TOKEN=ci.job.token VANTREEL_URL="$(cat "$work/service/endpoint")" \
  ./build/vt-deploy --json --yes --create-app --site-url https://check.local/preview/pr-1 "$work/site" |
  sed -n 's/.*"url":"\([^"]*\)".*/\1/p')
echo "deployed to $url and $app"

flags=(--headless --no-sandbox --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync --user-data-dir="$work/profile" --virtual-time-budget=5000)
status=0
# Each page as it is linked to: with its slash, and without it (a site root
# and an app root), where the service must send the browser to the slash
# for the page's relative links to resolve.
for page in "$url" "${url%/}" "${app%/}"; do
  dom=$(chromium "${flags[@]}" --dump-dom "$page" 2>/dev/null)
  result=$(printf '%s' "$dom" | sed -n 's:.*<pre id="out">\(.*\)</pre>.*:\1:p')
  echo "browser says for $page: $result"
  [ "$result" = "svg=ok font=ok folder=ok" ] || status=1
done
chromium "${flags[@]}" --window-size=800,500 --screenshot="$PWD/build/browser-check.png" "${app%/}" >/dev/null 2>&1 || true

# A redeploy, seen by a browser that has the old page in its cache: the
# same profile loads the page, the page is deployed anew, the profile loads
# it again.
mkdir -p "$work/again"
for version in first second; do
  echo "<!doctype html><title>redeploy</title><pre id=\"out\">$version</pre>" >"$work/again/index.html"
  again=$(VANTREEL_TOKEN="$(./build/vt-devservice token --data "$work/service" --site again.local 2>/dev/null)" \
    ./build/vt-deploy --json --yes "$work/again" | sed -n 's/.*"url":"\([^"]*\)".*/\1/p')
  shown=$(chromium "${flags[@]}" --dump-dom "$again" 2>/dev/null | sed -n 's:.*<pre id="out">\(.*\)</pre>.*:\1:p')
  echo "browser shows after the $version deploy: $shown"
  [ "$shown" = "$version" ] || status=1
done

# A framework's single-page application at its own origin.
deploy_spa() {  # prints the JSON result
  VANTREEL_TOKEN="$(./build/vt-devservice token --data "$work/service" --site app.local 2>/dev/null)" \
    ./build/vt-deploy --json --yes "$1"
}
shown_at() {
  chromium "${flags[@]}" --dump-dom "$1" 2>/dev/null | sed -n 's:.*<pre id="out">\(.*\)</pre>.*:\1:p'
}
result=$(deploy_spa examples/spa)
spa=$(echo "$result" | sed -n 's/.*"url":"\([^"]*\)".*/\1/p')
first=$(echo "$result" | sed -n 's/.*"releaseId":"\([^"]*\)".*/\1/p')
case "$spa" in http://app.local.localhost:"$port"/) ;; *) echo "the live URL is $spa, not the site's own origin"; status=1 ;; esac
for want in "/ route=/" "/dashboard/settings route=/dashboard/settings" "/no/such/page route=none"; do
  path=${want%% *}
  shown=$(shown_at "${spa%/}$path")
  echo "browser shows the app at $path: $shown"
  [ "$shown" = "css=ok script=ok ${want#* } version=1" ] || status=1
done
# The browser took the script gzip-wrapped, straight out of the archive,
# and ran it: fewer bytes went out than the file holds.
script=assets/index-9b7e3d.js
sent=$(grep -F "\"GET /$script HTTP/1.1\" 200 " "$work/access.log" | tail -1 | awk '{print $NF}')
echo "the browser got /$script in ${sent:-no} bytes, of $(wc -c <"examples/spa/$script")"
[ -n "$sent" ] && [ "$sent" -lt "$(wc -c <"examples/spa/$script")" ] || status=1
chromium "${flags[@]}" --window-size=800,400 --screenshot="$PWD/build/browser-check-spa.png" "${spa%/}/dashboard/settings" >/dev/null 2>&1 || true
# The next version, built without a 404.html: a deep link, in the browser
# that has the first version cached, is the new index.html.
cp -r examples/spa "$work/spa2"
rm "$work/spa2/404.html"
sed -i 's/^const version = "1";/const version = "2";/' "$work/spa2/assets/index-9b7e3d.js"
deploy_spa "$work/spa2" >/dev/null
shown=$(shown_at "${spa%/}/dashboard/settings")
echo "browser shows the app at /dashboard/settings after a redeploy: $shown"
[ "$shown" = "css=ok script=ok route=/dashboard/settings version=2" ] || status=1
# The first release, no longer live, at its own origin.
shown=$(shown_at "http://$first.r.localhost:$port/dashboard/settings")
echo "browser shows release $first at its own origin: $shown"
[ "$shown" = "css=ok script=ok route=/dashboard/settings version=1" ] || status=1
exit $status
