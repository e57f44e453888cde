#!/usr/bin/env bash
# Smoke test of `kovira desktop` on a virtual X display (Xvfb):
#   - start-up failures: context builder fault (101), refused --server address (2), no 8 MiB thread;
#   - the built-in server: window "main" with the exact title at 1280x800, showing the platform page
#     (screenshot saved to build/test-artifacts/desktop.png), clean exit on SIGTERM;
#   - --server against a stand-in host on loopback: the page comes from that host's /platform.html,
#     window.open() print windows open, external links go to the desktop's browser and not into the
#     window, and web storage survives a restart.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
KOVIRA_BIN=${KOVIRA_BIN:-$ROOT/build/kovira}
ARTIFACTS=$ROOT/build/test-artifacts
TITLE="KOVIRA - GST, Invoicing & Accounting"
WAIT_SECONDS=30

fail() { echo "desktop smoke: FAIL: $*" >&2; exit 1; }
note() { echo "desktop smoke: $*"; }

[ -x "$KOVIRA_BIN" ] || fail "no kovira binary at $KOVIRA_BIN (set KOVIRA_BIN)"
for tool in Xvfb xwininfo import identify node; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (run scripts/setup.sh)"
done
mkdir -p "$ARTIFACTS"

WORK=$(mktemp -d)
PIDS=()
cleanup() {
    local pid
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap cleanup EXIT

# A fresh user: nothing of the real user's data or settings is read or written.
export HOME=$WORK/home
export XDG_DATA_HOME=$HOME/.local/share
export XDG_CONFIG_HOME=$HOME/.config
export XDG_CACHE_HOME=$HOME/.cache
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
unset DBUS_SESSION_BUS_ADDRESS
export LC_ALL=C.UTF-8  # untranslated window titles ("Print")

# ------------------------------------------------------------------ start-up failures (no display)

set +e
out=$(DISPLAY='' "$KOVIRA_BIN" desktop --fail-context-for-test 2>&1)
rc=$?
set -e
[ "$rc" -eq 101 ] || fail "a failing context builder must exit 101, got $rc: $out"
[ -n "$out" ] || fail "a failing context builder must say why"
note "context failure exits 101"

for bad in "http://books.example.com" "ftp://127.0.0.1/" "not a url"; do
    set +e
    out=$(DISPLAY='' "$KOVIRA_BIN" desktop --server "$bad" 2>&1)
    rc=$?
    set -e
    [ "$rc" -eq 2 ] || fail "--server '$bad' must be refused with status 2, got $rc: $out"
done
note "non-https remote --server addresses are refused"

# The context thread is the first large allocation after start-up, so there is an address-space
# limit at which the program loads but its 8 MiB stack cannot be mapped. Find it by bisection:
# above it the (faulty) context builder runs and exits 101, below it the program does not load.
lo=16384 hi=8388608 found=""
while [ $((hi - lo)) -gt 128 ]; do
    mid=$(((lo + hi) / 2))
    set +e
    out=$( (ulimit -v "$mid"; DISPLAY='' exec "$KOVIRA_BIN" desktop --fail-context-for-test) 2>&1)
    rc=$?
    set -e
    if grep -q "unable to create thread with 8MiB stack" <<<"$out"; then
        [ "$rc" -ne 0 ] || fail "a failed thread creation must exit non-zero"
        found=$mid
        break
    fi
    if [ "$rc" -eq 101 ]; then hi=$mid; else lo=$mid; fi
done
[ -n "$found" ] || fail "never saw \"unable to create thread with 8MiB stack\" when the stack could not be mapped"
note "failed thread creation reports \"unable to create thread with 8MiB stack\" (address space ${found} KiB)"

# ------------------------------------------------------------------ virtual display

Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>"$WORK/display" 2>"$WORK/xvfb.log" &
PIDS+=($!)
for _ in $(seq 1 $((WAIT_SECONDS * 10))); do
    [ -s "$WORK/display" ] && break
    sleep 0.1
done
[ -s "$WORK/display" ] || fail "Xvfb did not start: $(cat "$WORK/xvfb.log")"
DISPLAY=":$(head -1 "$WORK/display")"
export DISPLAY
note "Xvfb on $DISPLAY"

# Prints the id of the top-level window titled exactly $1, if there is one.
window_id() {
    xwininfo -root -tree 2>/dev/null | awk -v want="\"$1\":" 'index($0, want) { print $1; exit }'
}

# Waits for a window titled exactly $1 while process $2 is alive; prints its id.
wait_window() {
    local id
    for _ in $(seq 1 $((WAIT_SECONDS * 4))); do
        id=$(window_id "$1")
        [ -n "$id" ] && { echo "$id"; return 0; }
        kill -0 "$2" 2>/dev/null || return 1
        sleep 0.25
    done
    return 1
}

# Waits until file $1 contains a line matching $2.
wait_line() {
    for _ in $(seq 1 $((WAIT_SECONDS * 4))); do
        grep -q -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.25
    done
    return 1
}

# Ends kovira process $1 with SIGTERM and checks that it shut down cleanly.
stop_kovira() {
    kill -TERM "$1"
    local rc=0
    for _ in $(seq 1 $((WAIT_SECONDS * 4))); do
        kill -0 "$1" 2>/dev/null || break
        sleep 0.25
    done
    if kill -0 "$1" 2>/dev/null; then
        kill -KILL "$1"
        fail "kovira desktop did not exit after SIGTERM"
    fi
    wait "$1" || rc=$?
    [ "$rc" -eq 0 ] || fail "kovira desktop exited $rc after SIGTERM (log: $(tail -5 "$2"))"
}

size_of() {
    xwininfo -id "$1" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w "x" h }'
}

# ------------------------------------------------------------------ built-in server

"$KOVIRA_BIN" desktop >"$WORK/desktop.log" 2>&1 &
app=$!
PIDS+=("$app")
win=$(wait_window "$TITLE" "$app") || fail "no window titled \"$TITLE\" within ${WAIT_SECONDS}s (log: $(tail -5 "$WORK/desktop.log"))"
size=$(size_of "$win")
[ "$size" = "1280x800" ] || fail "window is $size, expected 1280x800"
note "window \"$TITLE\" is 1280x800"

# The page renders asynchronously; give it time, then keep a picture of it.
sleep 6
import -window "$win" "$ARTIFACTS/desktop.png" || fail "could not capture the window"
colours=$(identify -format '%k' "$ARTIFACTS/desktop.png")
[ "$colours" -gt 16 ] || fail "the window shows a blank page ($colours colours); see $ARTIFACTS/desktop.png"
note "screenshot saved to $ARTIFACTS/desktop.png ($colours colours)"

stop_kovira "$app" "$WORK/desktop.log"
[ -d "$XDG_DATA_HOME/kovira/server" ] || fail "the built-in server's data is not in \$XDG_DATA_HOME/kovira/server"
[ -d "$XDG_DATA_HOME/kovira/webdata" ] || fail "the web view's storage is not in \$XDG_DATA_HOME/kovira"
note "data folders are under \$XDG_DATA_HOME/kovira; clean exit on SIGTERM"

# ------------------------------------------------------------------ --server against a stand-in host

# The desktop's default handler for web and mail links records what it was asked to open.
mkdir -p "$XDG_DATA_HOME/applications"
cat >"$WORK/browser.sh" <<EOF
#!/bin/sh
echo "\$1" >>"$WORK/opened.txt"
EOF
chmod +x "$WORK/browser.sh"
cat >"$XDG_DATA_HOME/applications/kovira-test-browser.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=Test browser
Exec=$WORK/browser.sh %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;
NoDisplay=true
EOF
cat >"$XDG_CONFIG_HOME/mimeapps.list" <<EOF
[Default Applications]
x-scheme-handler/http=kovira-test-browser.desktop
x-scheme-handler/https=kovira-test-browser.desktop
x-scheme-handler/mailto=kovira-test-browser.desktop
EOF
touch "$WORK/opened.txt"

# A host whose platform page differs from the built-in one. On a fresh profile the page stores a
# value, opens a print window and asks for two external links; once the value is there (after a
# restart) it prints from a print window.
cat >"$WORK/host.mjs" <<'EOF'
import http from 'node:http';
import fs from 'node:fs';
const [log, portFile] = process.argv.slice(2);
const page = `<!doctype html><html><head><title>Stand-in host</title>
<script src="/page.js"></script></head>
<body style="background:#0b7a53;color:#fff;font:32px sans-serif"><h1>Stand-in platform page</h1></body></html>`;
const script = `
const report = (key, value) => fetch('/report?' + key + '=' + encodeURIComponent(value));
const stored = localStorage.getItem('kovira-smoke');
report('stored', stored || 'none');
function printWindow() {
  const w = window.open('', '_blank', 'width=640,height=480');
  w.document.write('<title>KOVIRA print test</title><h1>Invoice INV-1</h1>');
  w.document.close();
  return w;
}
if (!stored) {
  localStorage.setItem('kovira-smoke', 'kept');
  try { printWindow(); } catch (e) { report('popup', 'failed: ' + e); }
  window.open('https://wa.me/919876543210?text=Invoice%20INV-1');
  setTimeout(() => { location.href = 'mailto:accounts@example.com?subject=Invoice'; }, 300);
  setTimeout(() => report('still', location.pathname), 2000);
} else {
  const w = printWindow();
  setTimeout(() => w.print(), 500);
}
`;
http.createServer((req, res) => {
  fs.appendFileSync(log, req.method + ' ' + req.url + '\n');
  if (req.url === '/platform.html') { res.writeHead(200, {'Content-Type': 'text/html'}); res.end(page); }
  else if (req.url === '/page.js') { res.writeHead(200, {'Content-Type': 'text/javascript'}); res.end(script); }
  else { res.writeHead(204); res.end(); }
}).listen(0, '127.0.0.1', function () { fs.writeFileSync(portFile, String(this.address().port)); });
EOF
node "$WORK/host.mjs" "$WORK/host.log" "$WORK/host.port" &
PIDS+=($!)
for _ in $(seq 1 $((WAIT_SECONDS * 10))); do [ -s "$WORK/host.port" ] && break; sleep 0.1; done
[ -s "$WORK/host.port" ] || fail "the stand-in host did not start"
host="http://127.0.0.1:$(cat "$WORK/host.port")"

run_hosted() {
    : >"$WORK/host.log"
    : >"$WORK/opened.txt"
    "$KOVIRA_BIN" desktop --server "$host" >"$WORK/hosted.log" 2>&1 &
    app=$!
    PIDS+=("$app")
    win=$(wait_window "$TITLE" "$app") || fail "no window with --server (log: $(tail -5 "$WORK/hosted.log"))"
    wait_line "$WORK/host.log" "^GET /report?stored=" || fail "the stand-in page did not run (requests: $(cat "$WORK/host.log"))"
}

run_hosted
grep -q "^GET /platform.html$" "$WORK/host.log" || fail "--server without a path must open /platform.html (requests: $(cat "$WORK/host.log"))"
grep -q "^GET /report?stored=none$" "$WORK/host.log" || fail "fresh storage expected on the first run"
note "--server opens the host's /platform.html"

wait_window "KOVIRA print test" "$app" >/dev/null ||
    fail "window.open() did not open a print window ($(grep popup "$WORK/host.log" || true))"
[ "$(window_id "$TITLE")" = "$win" ] || fail "the main window changed"
note "window.open() opens a print window"

wait_line "$WORK/opened.txt" "^https://wa.me/919876543210" || fail "the WhatsApp link did not go to the desktop's browser"
wait_line "$WORK/opened.txt" "^mailto:accounts@example.com" || fail "the mail link did not go to the desktop's handler"
wait_line "$WORK/host.log" "^GET /report?still=" || fail "the page stopped after following an external link"
grep -q "^GET /report?still=%2Fplatform.html$" "$WORK/host.log" || fail "an external link navigated the window away"
[ -z "$(window_id KOVIRA)" ] || fail "an external link left an empty window behind"
note "external links open outside the window"
stop_kovira "$app" "$WORK/hosted.log"

run_hosted
grep -q "^GET /report?stored=kept$" "$WORK/host.log" || fail "web storage did not survive a restart (requests: $(cat "$WORK/host.log"))"
note "web storage survives a restart"
wait_window "Print" "$app" >/dev/null || fail "window.print() in a print window showed no print dialog"
stop_kovira "$app" "$WORK/hosted.log"
note "window.print() opens the print dialog; SIGTERM still ends the program"

note "all passed"
