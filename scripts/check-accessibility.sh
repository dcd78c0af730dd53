#!/usr/bin/env bash
# What a screen reader reads of the window: starts it in a virtual X display
# with its own D-Bus session and AT-SPI bus (a screen reader announced as
# running), against a stand-in service on 127.0.0.1, walks it with the
# keyboard alone and dumps the accessibility tree at start and after a found,
# an absent and a failed check. Exit code 0 when every check holds.
#
#   scripts/check-accessibility.sh [PROGRAM_FOLDER] [SCREENSHOT_FOLDER]
#
# PROGRAM_FOLDER holds the built BrenvikLekmora (default build/bin); it is
# copied, so nothing is written there. With SCREENSHOT_FOLDER the screen is
# saved after each step (compare two runs with `compare -metric AE`).
# Needs xvfb, xdotool, imagemagick, at-spi2-core, python3-pyatspi, dbus-x11.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=$(cd "${1:-$here/../build/bin}" && pwd)
shots=${2:-}
[ -n "$shots" ] && mkdir -p "$shots" && shots=$(cd "$shots" && pwd)

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cp "$program/BrenvikLekmora" "$work/"
cp -r "$program/Logos" "$work/"

# The stand-in service: found@example.org has one breach, fail@example.org
# gets its connection closed without an answer, every other address none.
/usr/bin/python3 - "$work/port" <<'PY' &
import http.server, json, sys
class Service(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if "fail@" in self.path:
            self.close_connection = True
            return
        if self.path.endswith("/found@example.org"):
            body = json.dumps([{"Name": "Alpha", "Title": "Alpha", "Domain": "alpha.example",
                                "BreachDate": "2020-01-01", "PwnCount": 1000,
                                "Description": "Ein Beispiel.", "LogoPath": "",
                                "DataClasses": ["Passwords"]}]).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Service)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os; os.rename(sys.argv[1] + ".tmp", sys.argv[1])
server.serve_forever()
PY
server_pid=$!
for _ in $(seq 100); do [ -f "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")
sed "s/PORT/$port/" "$here/../tests/data/bnvk-service.xml" > "$work/bnvk.xml"

# Inside: the AT-SPI bus, a screen reader announced as running (which is what
# makes Qt and the browser engine expose themselves), then the walk.
xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- bash -c '
  /usr/libexec/at-spi-bus-launcher --launch-immediately &
  launcher=$!
  for _ in $(seq 50); do
    dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
      org.freedesktop.DBus.Properties.Set string:org.a11y.Status \
      string:ScreenReaderEnabled variant:boolean:true >/dev/null 2>&1 && break
    sleep 0.1
  done
  dbus-send --session --dest=org.a11y.Bus /org/a11y/bus org.freedesktop.DBus.Properties.Set \
    string:org.a11y.Status string:IsEnabled variant:boolean:true
  status=0
  /usr/bin/python3 "$1" "$2" "$3" || status=$?
  kill $launcher 2>/dev/null || true
  exit $status
' check "$here/check-accessibility.py" "$work" "$shots"
