#!/usr/bin/env bash
# Measures the web server's hot path beside lighttpd on this machine: wrk
# with keep-alive fetches a static style sheet and a small expanded page
# (the shipped index.htm) from Kestrune, and the same bytes as static files
# from lighttpd. Prints requests per second and Kestrune's share of
# lighttpd's. Both servers run from a throwaway folder on free loopback
# ports and are stopped when the run ends or is interrupted.
#
#   bench/web.sh                          # 5 s a load, 2 wrk threads, 16 connections
#   bench/web.sh --seconds 10 --connections 32 --kestrune path/to/kestrune
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

seconds=5
connections=16
threads=2
kestrune_bin="$ROOT/build/kestrune"
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --kestrune) kestrune_bin=$2; shift 2 ;;
    *) echo "usage: bench/web.sh [--seconds S] [--connections C] [--threads T] [--kestrune BINARY]" >&2; exit 2 ;;
  esac
done
[ -x "$kestrune_bin" ] || { echo "no server binary at $kestrune_bin (build it first)" >&2; exit 1; }
scripts/ensure_packages.sh wrk lighttpd curl

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
work=$(mktemp -d /tmp/kestrune_bench_web_XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# Kestrune: the shipped work area, its modules on free ports, a connection
# limit above wrk's connections.
k_http=$(free_port); k_ldap=$(free_port); l_http=$(free_port)
cp -R dist/. "$work/kestrune/" 2>/dev/null || { mkdir -p "$work/kestrune"; cp -R dist/. "$work/kestrune/"; }
mkdir -p "$work/kestrune/log"
head -c 2048 /dev/zero | tr '\0' 'x' | fold -w 64 | sed 's/^/.c { color: red } \/* /; s/$/ *\//' > "$work/kestrune/html/static.css"
grep -v '^module ' dist/kestrune.ini > "$work/kestrune/kestrune.ini"
cat >> "$work/kestrune/kestrune.ini" <<CONF
module ldap 127.0.0.1 $k_ldap 3600 10 LDAP
module http 127.0.0.1 $k_http 3600 $((connections + 8)) Bench
CONF
(cd "$work/kestrune" && exec "$kestrune_bin" -path . >"$work/kestrune.out" 2>&1) &
pids+=($!)
for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://127.0.0.1:$k_http/static.css" && break
  sleep 0.2
done

# lighttpd: the same style sheet, and the page as Kestrune expands it.
mkdir -p "$work/lighttpd/root"
cp "$work/kestrune/html/static.css" "$work/lighttpd/root/static.css"
curl -s "http://127.0.0.1:$k_http/index.htm" > "$work/lighttpd/root/index.htm"
cat > "$work/lighttpd/lighttpd.conf" <<CONF
server.document-root = "$work/lighttpd/root"
server.bind = "127.0.0.1"
server.port = $l_http
server.errorlog = "$work/lighttpd/error.log"
mimetype.assign = (".css" => "text/css", ".htm" => "text/html")
CONF
/usr/sbin/lighttpd -D -f "$work/lighttpd/lighttpd.conf" &
pids+=($!)
for _ in $(seq 1 50); do
  curl -s -o /dev/null "http://127.0.0.1:$l_http/static.css" && break
  sleep 0.1
done

rate() {
  wrk -t"$threads" -c"$connections" -d"${seconds}s" "$1" | awk '/^Requests\/sec:/ {print $2}'
}

printf '%-28s %14s %14s %8s\n' "load (keep-alive)" "Kestrune r/s" "lighttpd r/s" "ratio"
for item in "static file:/static.css" "small expanded page:/index.htm"; do
  name=${item%%:*}
  path=${item#*:}
  k=$(rate "http://127.0.0.1:$k_http$path")
  l=$(rate "http://127.0.0.1:$l_http$path")
  ratio=$(awk -v k="$k" -v l="$l" 'BEGIN { if (l > 0) printf "%.2f", k / l; else print "n/a" }')
  printf '%-28s %14s %14s %8s\n' "$name" "$k" "$l" "$ratio"
done
