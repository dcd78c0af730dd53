#!/usr/bin/env bash
# Tries the built Debian package on this machine, as a user would meet it.
# Not part of CI: it installs and purges a package and adds a user.
#
#   bash scripts/try-package.sh [PACKAGE.deb]     (as root; default build/brenvik-lekmora_*.deb)
#
# 1. apt-get install ./PACKAGE.deb; systemd-analyze checks the service's unit
# 2. the installed service answers a password check from a small index built
#    with the installed index tool (started through systemd when it runs;
#    otherwise by hand, with the packaged configuration file)
# 3. the window, started with the Exec line of its menu entry on a virtual X
#    display, as a normal user (lekmora-try, added when missing) and as
#    root; each run closes it as a session end does and finds bnvk.xml in
#    that user's configuration folder, nothing beside the program
# 4. apt-get purge, and no file of the package is left
#
# Screenshots and logs go to try-package/ beside the package. Nothing here talks to
# another machine: the service's range look-ups over the network are off.
set -euo pipefail
cd "$(dirname "$0")/.."

[ "$(id -u)" -eq 0 ] || { echo "try-package.sh: run as root" >&2; exit 2; }
deb=${1:-$(ls build/brenvik-lekmora_*.deb 2>/dev/null | head -n 1)}
[ -f "$deb" ] || { echo "try-package.sh: no package; build one with scripts/package.sh" >&2; exit 2; }
deb=$(realpath "$deb")

out=$(dirname "$deb")/try-package
rm -rf "$out"
mkdir -p "$out"
user=lekmora-try
port=47633
conf=/etc/brenvik-lekmora/lekmora-service.conf
index_dir=/var/lib/brenvik-lekmora
desktop=/usr/share/applications/io.github.brenvik.lekmora.desktop

step() { printf '\n== %s\n' "$*"; }
fail() { echo "FEHLER: $*" >&2; exit 1; }

# What the script started or added, undone on any exit.
xvfb_pid=
service_pid=
service_dropin=
added_user=
root_settings_existed=
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  if [ -n "$service_dropin" ]; then
    rm -rf "$service_dropin"
    systemctl daemon-reload || true
  fi
  [ -n "$added_user" ] && userdel -r "$user" 2>/dev/null
  [ "$root_settings_existed" = no ] && rm -rf /root/.config/brenvik-lekmora
  return 0
}
trap cleanup EXIT

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local seconds=$1
  shift
  for ((i = 0; i < seconds * 10; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

port_answers() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }

if dpkg-query -W -f='${Status}' brenvik-lekmora 2>/dev/null | grep -q 'ok installed'; then
  fail "brenvik-lekmora is installed already; purge it first"
fi
port_answers && fail "something already listens on 127.0.0.1:$port (scripts/run.sh?); stop it first"

step "install $deb"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >"$out/apt-install.log" 2>&1 ||
  { cat "$out/apt-install.log"; fail "apt-get install"; }
dpkg -L brenvik-lekmora | sort >"$out/files.txt"
for path in /usr/bin/BrenvikLekmora /usr/bin/brenvik-lekmora /usr/bin/lekmora-index \
  /usr/bin/lekmora-service "$conf" "$desktop" /usr/share/brenvik-lekmora/Logos/nologo.png; do
  [ -e "$path" ] || fail "$path missing after installation"
done
echo "$(wc -l <"$out/files.txt") paths installed"
unit=/usr/lib/systemd/system/lekmora-service.service
systemd-analyze verify "$unit" || fail "systemd-analyze verify $unit"
systemd-analyze security --offline=true "$unit" >"$out/unit-security.txt" 2>&1 ||
  { cat "$out/unit-security.txt"; fail "systemd-analyze security"; }
tail -n 1 "$out/unit-security.txt"

step "the service answers a password check from an index"
# Two known passwords and their counts; every other password is unknown.
known=$(printf 'Sommer2026!' | sha1sum | cut -c1-40 | tr a-f A-F)
other=$(printf 'Lekmora-Probe' | sha1sum | cut -c1-40 | tr a-f A-F)
unknown=$(printf 'nicht in der Liste' | sha1sum | cut -c1-40)
printf '%s:42\r\n%s:7\r\n' "$known" "$other" | LC_ALL=C sort >"$out/list.txt"
lekmora-index build -o "$index_dir/pwned-sha1.idx" "$out/list.txt" >"$out/index-build.log" 2>&1 ||
  { cat "$out/index-build.log"; fail "lekmora-index build"; }
chmod 644 "$index_dir/pwned-sha1.idx"
if [ -d /run/systemd/system ]; then
  echo "systemd runs: through the unit, range look-ups and the breach catalogue over the network switched off"
  service_dropin=/run/systemd/system/lekmora-service.service.d
  mkdir -p "$service_dropin"
  printf '[Service]\nExecStart=\nExecStart=/usr/bin/lekmora-service --config %s --range-upstream aus --catalogue-refresh aus\n' \
    "$conf" >"$service_dropin/try-package.conf"
  systemctl daemon-reload
  systemctl restart lekmora-service
else
  echo "systemd does not run here: the installed service started by hand as $user," \
    "with the packaged configuration file and range look-ups and the breach catalogue over the network off"
  id "$user" >/dev/null 2>&1 || { useradd --create-home --shell /bin/bash "$user"; added_user=yes; }
  setpriv --reuid "$user" --regid "$user" --init-groups --reset-env \
    /usr/bin/lekmora-service --config "$conf" --range-upstream aus --catalogue-refresh aus >"$out/service.log" 2>&1 &
  service_pid=$!
fi
wait_for 20 curl -sf "http://127.0.0.1:$port/health" || { cat "$out/service.log" 2>/dev/null; fail "the service does not answer"; }
curl -s "http://127.0.0.1:$port/health" >"$out/health.json"
status=$(curl -s -o "$out/found.txt" -w '%{http_code}' "http://127.0.0.1:$port/api/v2/pwnedpassword/$known")
[ "$status" = 200 ] && [ "$(cat "$out/found.txt")" = 42 ] || fail "known password: $status $(cat "$out/found.txt")"
status=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/api/v2/pwnedpassword/Lekmora-Probe")
[ "$status" = 200 ] || fail "password in the address: $status"
status=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/api/v2/pwnedpassword/$unknown")
[ "$status" = 404 ] || fail "unknown password: $status"
echo "found 42 times, found as a password, unknown: 404"
if [ -n "$service_pid" ]; then
  kill "$service_pid"
  wait "$service_pid" || fail "the service did not end cleanly on SIGTERM"
  service_pid=
else
  systemctl stop lekmora-service
fi

step "the window from its menu entry"
exec_line=$(sed -n 's/^Exec=//p' "$desktop" | head -n 1 | sed 's/ *%[fFuUick]//g')
echo "Exec line: $exec_line"
display=
for n in $(seq 90 120); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { display=:$n; break; }
done
[ -n "$display" ] || fail "no free X display number"
# Only local connections, no access control: a throwaway display for this run.
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp -ac >"$out/xvfb.log" 2>&1 &
xvfb_pid=$!
wait_for 10 xwininfo -display "$display" -root || fail "Xvfb did not start"

# Starts the menu entry's command as $1 (HOME $2) from PATH, takes a
# screenshot of its window and ends it as a session end does (SIGTERM).
run_window() {
  local who=$1 home=$2 name=$3
  [ -e "$home/.config/brenvik-lekmora/bnvk.xml" ] && fail "$home/.config/brenvik-lekmora/bnvk.xml exists before the run"
  setpriv --reuid "$who" --regid "$who" --init-groups --reset-env \
    env HOME="$home" USER="$who" LOGNAME="$who" DISPLAY="$display" \
    QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu \
    sh -c "exec $exec_line" >"$out/window-$name.log" 2>&1 &
  local pid=$!
  wait_for 60 sh -c "xwininfo -display $display -root -tree | grep -q '\"Brenvik Lekmora'" ||
    { kill "$pid"; cat "$out/window-$name.log"; fail "no window as $who"; }
  sleep 4 # the start page renders
  local id
  id=$(xwininfo -display "$display" -root -tree | grep '"Brenvik Lekmora' | head -n 1 | awk '{print $1}')
  xwininfo -display "$display" -id "$id" | grep -E 'Width|Height' | tr -s ' ' >"$out/window-$name-size.txt"
  xwd -display "$display" -root -silent | convert xwd:- "$out/screen-$name.png"
  xwd -display "$display" -id "$id" -silent | convert xwd:- "$out/window-$name.png"
  kill -TERM "$pid"
  # A watchdog ends a window that hangs on closing.
  (sleep 30 && kill -KILL "$pid" 2>/dev/null) &
  local watchdog=$! status=0
  wait "$pid" || status=$?
  kill "$watchdog" 2>/dev/null || true
  wait "$watchdog" 2>/dev/null || true
  [ "$status" = 0 ] || { cat "$out/window-$name.log"; fail "the window ended with status $status as $who"; }
  local settings=$home/.config/brenvik-lekmora/bnvk.xml
  [ -f "$settings" ] || fail "no $settings after the run as $who"
  grep -q '<Configuration>' "$settings" || fail "$settings holds no settings"
  [ "$(stat -c %U "$settings")" = "$who" ] || fail "$settings does not belong to $who"
  cp "$settings" "$out/bnvk-$name.xml"
  echo "as $who: window shown, settings in $settings"
}

id "$user" >/dev/null 2>&1 || { useradd --create-home --shell /bin/bash "$user"; added_user=yes; }
run_window "$user" "$(getent passwd "$user" | cut -d: -f6)" user
if [ -e /root/.config/brenvik-lekmora ]; then
  root_settings_existed=yes
  echo "as root: skipped, /root/.config/brenvik-lekmora exists already (not this script's)"
else
  root_settings_existed=no
  run_window root /root root
fi
for stray in /usr/bin/bnvk.xml /usr/bin/bnvk.xml.bad /usr/share/brenvik-lekmora/bnvk.xml; do
  [ -e "$stray" ] && fail "$stray written beside the program"
done
kill "$xvfb_pid" && wait "$xvfb_pid" 2>/dev/null
xvfb_pid=

step "purge"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq brenvik-lekmora >"$out/apt-purge.log" 2>&1 ||
  { cat "$out/apt-purge.log"; fail "apt-get purge"; }
left=0
while read -r path; do
  [ "$path" = /. ] && continue
  if [ -e "$path" ] || [ -L "$path" ]; then
    # Shared folders (/usr/bin, /usr/share/icons/...) stay; a folder of the package must not.
    if [ ! -d "$path" ] || [[ "$path" == *brenvik-lekmora* ]]; then
      echo "left: $path"
      left=1
    fi
  fi
done <"$out/files.txt"
for path in /etc/brenvik-lekmora "$index_dir" \
  /etc/systemd/system/multi-user.target.wants/lekmora-service.service \
  /etc/systemd/system/lekmora-service.service \
  /var/lib/systemd/deb-systemd-helper-enabled/lekmora-service.service.dsh-also \
  /var/lib/systemd/deb-systemd-helper-masked/lekmora-service.service; do
  [ -e "$path" ] || [ -L "$path" ] && { echo "left: $path"; left=1; }
done
[ "$left" = 0 ] || fail "files of the package left after purge"
echo "no file of the package left"

printf '\nAll steps passed. Screenshots and logs: %s\n' "$out"
