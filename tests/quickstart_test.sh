#!/usr/bin/env bash
# The README's quick start, run as a person pastes it: the block exactly as
# written, in one shell, on a fresh home (so a fresh data folder), from the
# repository's root, with "y" after it for the one prompt. The service it
# starts on 127.0.0.1:8787 is stopped afterwards.
# Usage: quickstart_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src="$1"
build="$2"
. "$src/tests/support/checks.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

block=$(awk '/^## Quick start/ { inside = 1 } inside && /^```sh$/ { copying = 1; next } copying && /^```$/ { exit } copying' \
  "$src/README.md")
check "the README has a quick start block" "$([ -n "$block" ] && echo ok)" ""

mkdir -p "$work/home"
programs "$build" "$work/programs"
cd "$src" || exit 1
# Pasted into an interactive shell on a terminal (script(1) gives it one),
# the block and then "y" all at once, as a paste arrives: whatever a command
# reads from the terminal comes from the lines after it.
{ printf '%s\ny\n' "$block"; while [ ! -e "$work/done" ]; do sleep 0.1; done; } |
  HOME="$work/home" PATH="$work/programs:$PATH" TERM=dumb setsid script -qfec "bash --norc --noprofile -i" /dev/null \
    >"$work/out" 2>&1 &
session=$!
for _ in $(seq 300); do grep -qF 'is live at' "$work/out" 2>/dev/null && break; grep -qF 'Aborted.' "$work/out" && break; sleep 0.1; done
sleep 0.3
# The end of the paste ends the shell; the service it left running goes
# by its data folder, which is this test's own.
touch "$work/done"
wait "$session" 2>/dev/null
pkill -TERM -f "vt-devservice --data $work/home/" 2>/dev/null
tr -d '\r' <"$work/out" >"$work/screen"
cp "$work/screen" "$work/err"
mv "$work/screen" "$work/out"
check "the unattended deploy prints its JSON result" \
  "$(grep -qE '^\{"releaseId":"rel_[0-9a-f]+","url":"http://demo.local.localhost:8787/"' "$work/out" && echo ok)" \
  "$(cat "$work/out")"
check "the last deploy asks, and is answered" \
  "$(grep -qF 'Proceed? [y/N] ' "$work/out" && grep -qE 'Release rel_[0-9a-f]+ is live at http://demo.local.localhost:8787/' "$work/out" && ! grep -qF 'Aborted.' "$work/out" && echo ok)" \
  "$(cat "$work/out")"
check "no token error on a fresh data folder" "$(grep -q 'vt-devservice token:.*no ' "$work/err" || echo ok)" "$(cat "$work/err")"
finish
