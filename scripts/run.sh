#!/usr/bin/env bash
# Installs what is needed, builds, starts the local lookup service (unless one
# already answers on its port) and then Brenvik Lekmora. A service started here
# is stopped again, by its process id, when the window closes.
#
# The terminal shows the program's own lines only. The browser engine of the
# window keeps its start-up report and its log quiet; to see them, start with
#   QT_LOGGING_RULES="qt.webenginecontext.info=true" QTWEBENGINE_CHROMIUM_FLAGS="--log-level=0" bash scripts/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh

port="${LEKMORA_SERVICE_PORT:-47633}"
health="http://127.0.0.1:${port}/health"
service_log="build/lekmora-service.log"
service_pid=""

runtime_dir=""

stop_service() {
  if [ -n "$service_pid" ]; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
    service_pid=""
  fi
  if [ -n "$runtime_dir" ]; then
    rm -rf -- "$runtime_dir"
    runtime_dir=""
  fi
}
trap stop_service EXIT

# The first value of a member in the service's compact JSON.
member() { sed -n "s/.*\"$1\":\(\"[^\"]*\"\|[a-z0-9]*\).*/\1/p" <<<"$2" | head -n 1 | tr -d '"'; }

if curl -fsS -m 2 "$health" >/dev/null 2>&1; then
  echo "Prüfdienst läuft bereits auf 127.0.0.1:${port}."
else
  echo "Starte den Prüfdienst auf 127.0.0.1:${port} (Protokoll: ${service_log}) ..."
  build/bin/lekmora-service --port "$port" >>"$service_log" 2>&1 &
  service_pid=$!
  for _ in $(seq 1 50); do
    curl -fsS -m 1 "$health" >/dev/null 2>&1 && break
    if ! kill -0 "$service_pid" 2>/dev/null; then
      service_pid=""
      echo "Der Prüfdienst ließ sich nicht starten; siehe ${service_log}:" >&2
      tail -n 5 "$service_log" >&2
      break
    fi
    sleep 0.2
  done
fi

# Which sources the service found: the index with its date and size, and
# whether the network answers (one range of five hex digits is asked for).
state="$(curl -fsS -m 15 "${health}?check=upstream" 2>/dev/null || true)"
if [ -n "$state" ]; then
  sha1="$(sed -n 's/.*"indexes":\[\({[^}]*"kind":"sha1"[^}]*}\).*/\1/p' <<<"$state")"
  index_ok=false
  if [ "$(member loaded "$sha1")" = "true" ]; then
    index_ok=true
    bytes="$(member bytes "$sha1")"
    echo "Quelle: Offline-Index $(member file "$sha1")"
    echo "        $(member entries "$sha1") Einträge, Stand $(member created "$sha1"), $((bytes / 1048576)) MiB"
  elif [ -n "$sha1" ]; then
    echo "Kein Offline-Index unter $(member file "$sha1")."
  fi
  upstream="$(sed -n 's/.*"upstream":\({[^}]*}\).*/\1/p' <<<"$state")"
  upstream_ok=false
  if [ "$(member enabled "$upstream")" != "true" ]; then
    echo "Abfragen im Netz: ausgeschaltet."
  elif [ "$(member reachable "$upstream")" = "true" ]; then
    upstream_ok=true
    echo "Abfragen im Netz: $(member base "$upstream") erreichbar."
  else
    echo "Abfragen im Netz: $(member base "$upstream") nicht erreichbar."
  fi
  if [ "$index_ok" = false ] && [ "$upstream_ok" = false ]; then
    echo "Passwortprüfungen haben so keine Quelle. Laden Sie den Index herunter:"
    echo "  build/bin/lekmora-index download -o \"\${XDG_DATA_HOME:-\$HOME/.local/share}/brenvik-lekmora/pwned-sha1.idx\""
    echo "Der Prüfdienst übernimmt ihn, sobald die Datei da ist."
  fi
  if [ "$(member apiKey "$state")" != "true" ]; then
    echo "E-Mail-Prüfungen brauchen einen API-Schlüssel: api-key-file in der Konfiguration (docs/service.md)."
  fi
else
  echo "Der Prüfdienst antwortet nicht; das Fenster startet trotzdem." >&2
fi

# A session without a runtime folder (a container, "su") makes Qt warn on the
# terminal; the window gets a private one (mode 0700) for this run.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  runtime_dir="$(mktemp -d)"
  export XDG_RUNTIME_DIR="$runtime_dir"
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Keine Anzeige gefunden: Das Fenster startet auf einer virtuellen X-Anzeige (xvfb-run)." >&2
  xvfb-run -a -s "-screen 0 1280x1024x24" build/bin/BrenvikLekmora || status=$?
else
  build/bin/BrenvikLekmora || status=$?
fi
stop_service
exit "${status:-0}"
