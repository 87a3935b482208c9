#!/usr/bin/env bash
# The npm packages as a user meets them: installed by npm from a loopback
# registry that serves the packed tarballs (build-npm/), then run with npx
# against vt-devservice: a deploy, its exit codes, SIGTERM passed on, and
# the messages where no binary fits. Prints "N passed, M failed".
#   tests/npm_test.sh SOURCE_DIR BUILD_DIR TARBALL_DIR
set -uo pipefail
src=$(realpath "$1") build=$(realpath "$2") tarballs=$(realpath "$3")
source "$src/tests/support/checks.sh"

work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; rm -rf "$work"' EXIT
"$build/vt-devservice" --port 0 --data "$work/svc" --port-file "$work/port" >"$work/svc.log" 2>&1 &
pids+=($!)
python3 "$src/tests/support/npm_registry.py" "$tarballs" "$work/registry-port" "$work/registry.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/port" ] && [ -s "$work/registry-port" ] && break; sleep 0.05; done
base="http://127.0.0.1:$(cat "$work/port")"
registry="http://127.0.0.1:$(cat "$work/registry-port")/"
version=$(sed -n 's/^project(vt_deploy VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
case "$(uname -m)" in aarch64) cpu=arm64 other=x64 ;; *) cpu=x64 other=arm64 ;; esac

# npm with nothing of this machine's own configuration or cache.
export npm_config_registry="$registry" npm_config_cache="$work/npm-cache" npm_config_userconfig="$work/npmrc" \
  npm_config_audit=false npm_config_fund=false npm_config_update_notifier=false
: >"$work/npmrc"
mkdir -p "$work/app/dist"
echo '<h1>from npm</h1>' >"$work/app/dist/index.html"
cd "$work/app" || exit 1
echo '{"name": "app", "version": "1.0.0", "private": true}' >package.json
npm install --save-dev "vt-deploy@$version" >"$work/install.log" 2>&1
check "npm installs vt-deploy from the registry" "$([ $? -eq 0 ] && echo ok)" "$(cat "$work/install.log")"
check "... with this platform's binary package" \
  "$([ -x "node_modules/@vantreel/vt-deploy-linux-$cpu/bin/vt-deploy" ] && echo ok)" "$(ls -R node_modules | head -20)"
check "... and not the other's, never downloaded" \
  "$([ ! -e "node_modules/@vantreel/vt-deploy-linux-$other" ] && ! grep -q "linux-$other-$version.tgz" "$work/registry.log" && echo ok)" \
  "$(cat "$work/registry.log")"

out=$(npx vt-deploy --version 2>&1)
check "npx vt-deploy --version" "$(grep -qx "vt-deploy $version (git [0-9a-f]*)" <<<"$out" && echo ok)" "$out"

token=$("$build/vt-devservice" token --data "$work/svc" --site npm.local 2>/dev/null)
VANTREEL_TOKEN="$token" npx vt-deploy --yes dist >"$work/out" 2>&1
status=$?
check "npx vt-deploy deploys" "$([ $status -eq 0 ] && has "$work/out" "is live at")" "$(cat "$work/out")"
check "... and the page is served" "$(curl -fsS "$base/s/npm.local/" | grep -q 'from npm' && echo ok)" ""
# Exit codes come through: 2 for a folder that is not there, 1 for a
# service that cannot be reached.
VANTREEL_TOKEN="$token" npx vt-deploy --yes missing >"$work/out" 2>&1
status=$?
check "exit 2 comes through npx" "$([ $status -eq 2 ] && has "$work/out" "cannot read missing")" "status $status: $(cat "$work/out")"
VANTREEL_TOKEN="$("$build/vt-devservice" token --data "$work/svc" --site npm.local --endpoint http://127.0.0.1:1/v1/releases 2>/dev/null)" \
  npx vt-deploy --yes dist >"$work/out" 2>&1
status=$?
check "exit 1 comes through npx" "$([ $status -eq 1 ] && has "$work/out" "nothing accepts connections at 127.0.0.1:1")" \
  "status $status: $(cat "$work/out")"

# SIGTERM reaches the binary, and the launcher ends by it too: sent to the
# launcher alone (as a process manager does), and to the process group
# under npx (as a CI runner cancelling a job, or a terminal, does). The
# endpoint accepts and never answers, so the deploy waits until stopped.
python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(8)
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
held = []
while True: held.append(s.accept())
' "$work/silent-port" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/silent-port" ] && break; sleep 0.05; done
silent="http://127.0.0.1:$(cat "$work/silent-port")/v1/releases"
silentToken=$("$build/vt-devservice" token --data "$work/svc" --site npm.local --endpoint "$silent" 2>/dev/null)
for launcher in "node_modules/.bin/vt-deploy" "npx vt-deploy"; do
  if [ "$launcher" = "npx vt-deploy" ]; then
    VANTREEL_TOKEN="$silentToken" setsid $launcher --yes dist >"$work/out" 2>&1 &
    pid=$! target=-$!
  else
    VANTREEL_TOKEN="$silentToken" $launcher --yes dist >"$work/out" 2>&1 &
    pid=$! target=$!
  fi
  binary=""
  for _ in $(seq 100); do
    binary=$(pgrep -f "vt-deploy-linux-$cpu/bin/vt-deploy --yes dist" | head -n 1)
    [ -n "$binary" ] && break
    sleep 0.1
  done
  sleep 0.3
  kill -TERM -- "$target"
  wait "$pid"
  status=$?
  sleep 0.2
  check "$launcher: SIGTERM ends it by SIGTERM" "$([ $status -eq 143 ] && echo ok)" "status $status: $(cat "$work/out")"
  check "$launcher: ... and the binary with it" \
    "$([ -n "$binary" ] && ! kill -0 "$binary" 2>/dev/null && echo ok)" "binary pid '$binary'"
done

# Where no binary fits, and where it was left out: a clear message, exit 1.
out=$(node -e 'Object.defineProperty(process, "platform", { value: "freebsd" }); require(process.argv[1])' \
  "$PWD/node_modules/vt-deploy/bin/vt-deploy.js" 2>&1)
check "no binary for the platform: said, exit 1" \
  "$([ $? -eq 1 ] && grep -qF "vt-deploy: there is no vt-deploy binary for freebsd-" <<<"$out" && echo ok)" "$out"
mkdir -p "$work/lean" && cd "$work/lean" && echo '{"name": "lean", "version": "1.0.0", "private": true}' >package.json
npm install --omit=optional "vt-deploy@$version" >"$work/install.log" 2>&1
out=$(npx vt-deploy --version 2>&1)
check "installed without optional packages: said, exit 1" \
  "$([ $? -eq 1 ] && grep -qF "the package @vantreel/vt-deploy-linux-$cpu, which holds the binary for linux-$cpu, is not installed" <<<"$out" && echo ok)" \
  "$out"
finish
