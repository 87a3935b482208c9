# Sourced by the scripts that try things against a local stand-in service:
# builds vt-deploy and vt-devservice (what building needs installed first,
# the build's progress shown), starts the service on a free port in a
# scratch folder ($work) and stops it, and removes the folder, on exit.
# After sourcing: $work, $port, and $service_pid; the service's access
# log is $work/access.log.
bash scripts/deps.sh
# The tests' configuration of build/, when they configured it, is kept: the
# two share one folder and one set of compile options.
if grep -qs '^VT_TESTS:BOOL=ON' build/CMakeCache.txt; then bash scripts/configure.sh build
else bash scripts/configure.sh build -DVT_TESTS=OFF; fi
cmake --build build -j"$(nproc)" --target vt-deploy vt-devservice

work=$(mktemp -d)
service_pid=""
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

./build/vt-devservice --port 0 --data "$work/service" --port-file "$work/port" --access-log "$work/access.log" \
  >"$work/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
[ -s "$work/port" ] || { cat "$work/service.log"; echo "the stand-in service did not start" >&2; exit 1; }
port=$(cat "$work/port")
