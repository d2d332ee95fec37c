#!/usr/bin/env bash
# Measures Kestrune beside OpenLDAP's slapd on this machine in one run: the
# same generated LDIF loaded into both, the same workloads from the same load
# driver, one table at the end. Both servers run from throwaway work areas on
# free loopback ports and are stopped when the run ends or is interrupted.
# See bench/README.md for the figures and the flags.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

entries=10000
sizes=""
seconds=5
threads=8
workloads="read search account substring compare bind onelevel modify adddel churn"
on_disk=0
keep=0
kestrune_bin=""
driver_build=""
rebuild=0
suffix="dc=example,dc=com"
op_timeout=10

usage() {
  cat <<EOF
usage: bench/run.sh [--entries N | --sizes "N ..."] [--seconds S] [--threads T] [--smoke]
                    [--workloads "read search ..."] [--disk] [--keep] [--build]
                    [--kestrune BINARY] [--driver-build DIR]
  --entries N    people in the generated directory (default 10000)
  --sizes "N ..." one whole run (and table) for each directory size in turn,
                 e.g. --sizes "10000 100000"
  --seconds S    length of each workload on each server (default 5)
  --threads T    connections of the load driver, one per thread (default 8)
  --smoke        300 entries, 1 second, 2 threads: proves the harness works
  --workloads    the workloads to run, from: $workloads
  --disk         put the work areas under \${TMPDIR:-/tmp} instead of /dev/shm,
                 so that writes pay for real flushes to disk
  --keep         keep the work areas, logs and LDIF (their folder is printed)
  --build        bring build/kestrune up to date (Release) before measuring
  --kestrune B   the server binary to measure (default: build/kestrune, built
                 in Release when missing)
  --driver-build D  build the load driver in D (default build-bench/driver),
                 so that a run beside another one does not share its build
EOF
}

is_count() { [[ "$1" =~ ^[1-9][0-9]*$ ]]; }
all_args=("$@")

# The value of an option that takes one, or a clear error when it is missing.
need_value() { [ $# -ge 2 ] || { echo "$1 needs a value" >&2; exit 2; }; }

while [ $# -gt 0 ]; do
  case "$1" in
    --entries) need_value "$@"; entries=$2; shift 2; is_count "$entries" && [ "$entries" -le 1000000 ] \
                 || { echo "--entries takes 1 to 1000000" >&2; exit 2; } ;;
    --sizes) need_value "$@"; sizes=$2; shift 2 ;;
    --seconds) need_value "$@"; seconds=$2; shift 2; is_count "$seconds" && [ "$seconds" -le 3600 ] \
                 || { echo "--seconds takes 1 to 3600" >&2; exit 2; } ;;
    --threads) need_value "$@"; threads=$2; shift 2; is_count "$threads" && [ "$threads" -le 256 ] \
                 || { echo "--threads takes 1 to 256" >&2; exit 2; } ;;
    --smoke) entries=300; seconds=1; threads=2; shift ;;
    --workloads) need_value "$@"; workloads=$2; shift 2 ;;
    --disk) on_disk=1; shift ;;
    --keep) keep=1; shift ;;
    --kestrune) need_value "$@"; kestrune_bin=$2; shift 2 ;;
    --driver-build) need_value "$@"; driver_build=$2; shift 2 ;;
    --build) rebuild=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
[ -n "$workloads" ] || { echo "--workloads needs at least one workload" >&2; exit 2; }
for w in $workloads; do
  case " read search account substring compare bind onelevel modify adddel churn " in
    *" $w "*) ;;
    *) echo "unknown workload: $w" >&2; exit 2 ;;
  esac
done

# Several sizes: the same run once per size, each with its own servers, data
# and table; the status is the worst of the runs.
if [ -n "$sizes" ]; then
  status=0
  rest=()
  skip=0
  for arg in "${all_args[@]}"; do
    if [ "$skip" -eq 1 ]; then skip=0; continue; fi
    case "$arg" in --sizes|--entries) skip=1; continue ;; esac
    rest+=("$arg")
  done
  for n in $sizes; do
    is_count "$n" && [ "$n" -le 1000000 ] || { echo "--sizes takes counts of 1 to 1000000" >&2; exit 2; }
  done
  for n in $sizes; do
    "$0" "${rest[@]}" --entries "$n" || status=1
    echo
  done
  exit "$status"
fi

load_at_start=$(cut -d' ' -f1 /proc/loadavg 2>/dev/null || echo "?")
say() { printf '== %s\n' "$*" >&2; }

# --- Tools -----------------------------------------------------------------
source scripts/packages.sh
scripts/ensure_packages.sh "${BUILD_PACKAGES[@]}" slapd ldap-utils libldap-dev python3
SLAPD=/usr/sbin/slapd
SLAPADD=/usr/sbin/slapadd
[ -x "$SLAPD" ] || { echo "slapd is not at $SLAPD" >&2; exit 1; }

driver_build=${driver_build:-$ROOT/build-bench/driver}
case "$driver_build" in /*) ;; *) driver_build=$ROOT/$driver_build ;; esac
say "Building the load driver ($driver_build)"
cmake -S bench/driver -B "$driver_build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$driver_build" -j"$(nproc)" >/dev/null
DRIVER=$driver_build/bench_driver

# build/ is shared with ./test.sh and other builds; it is only built here when
# the binary is missing or --build asks, so two builds never race in it.
kestrune_note=""
if [ -z "$kestrune_bin" ]; then
  kestrune_bin=$ROOT/build/kestrune
  if [ "$rebuild" -eq 1 ] || [ ! -x "$kestrune_bin" ]; then
    say "Building Kestrune (build/, Release)"
    build_log=$(mktemp "${TMPDIR:-/tmp}/kestrune-bench-build.XXXXXX")
    if [ ! -f build/CMakeCache.txt ]; then
      cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null 2>>"$build_log" || true
    fi
    if ! cmake --build build -j"$(nproc)" --target kestrune >/dev/null 2>>"$build_log"; then
      if [ -x "$kestrune_bin" ]; then
        kestrune_note="the build failed; measuring the existing build/kestrune"
      else
        kestrune_note="the build failed"
      fi
      say "Kestrune: $kestrune_note"
      tail -5 "$build_log" >&2 || true
    fi
    rm -f "$build_log"
  fi
fi
case "$kestrune_bin" in /*) ;; *) kestrune_bin=$ROOT/$kestrune_bin ;; esac

# --- Work areas and clean-up ------------------------------------------------
# tmpfs by default: both servers then flush for free, so write figures show
# the servers' own cost and a slow disk cannot push the run past its budget.
if [ "$on_disk" -eq 0 ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  BASE=$(mktemp -d /dev/shm/kestrune-bench.XXXXXX)
  storage="tmpfs (/dev/shm)"
else
  BASE=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-bench.XXXXXX")
  storage="disk ($(dirname "$BASE"))"
fi
chmod 700 "$BASE"
RECORDS=$BASE/records.txt
: > "$RECORDS"
kestrune_pid=""
slapd_pid=""

stop_server() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 75); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  trap - EXIT INT TERM
  stop_server "$kestrune_pid"
  stop_server "$slapd_pid"
  if [ "$keep" -eq 1 ]; then
    say "Work areas kept in $BASE"
  else
    rm -rf "$BASE"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

record() {  # kind key=value ...: one line for report.py, values shell-quoted
  local line=$1 kv
  shift
  for kv in "$@"; do line+=" ${kv%%=*}=$(printf '%q' "${kv#*=}")"; done
  printf '%s\n' "$line" >> "$RECORDS"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits until the port accepts a connection; fails when the process ends or
# after the time limit.
wait_for_port() {
  local port=$1 pid=$2 limit=$3
  for _ in $(seq 1 $((limit * 5))); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.2
  done
  return 1
}

alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }

vmhwm_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status" 2>/dev/null || true; }

# CPU time (user + system, all threads) a process has used so far, in
# microseconds; empty when it is gone. The fields after the command name,
# which may hold spaces, are counted from its closing parenthesis.
CLOCK_TICKS=$(getconf CLK_TCK)
cpu_us() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  awk -v tck="$CLOCK_TICKS" '{ printf "%d", ($12 + $13) * 1000000 / tck }' <<<"$stat"
}

# --- Data ---------------------------------------------------------------------
say "Generating $entries people ($BASE/data.ldif)"
LDIF=$BASE/data.ldif
python3 bench/gen_ldif.py --entries "$entries" --suffix "$suffix" -o "$LDIF"
ldif_entries=$(grep -c '^dn: ' "$LDIF")
# The suffix entry goes first on its own: a server may create it from its
# naming context, and "already exists" for it is no refusal of the data.
awk -v top="$BASE/top.ldif" -v rest="$BASE/rest.ldif" 'BEGIN { RS = ""; ORS = "\n\n" }
  NR == 1 { print > top; next } { print > rest }' "$LDIF"
admin_dn="cn=admin,$suffix"
PWFILE=$BASE/admin.pw
( umask 077; head -c 24 /dev/urandom | base64 | tr -d '/+=\n' | head -c 20 > "$PWFILE" )
# Neither server keeps the password in clear: both accept the salted form.
admin_ssha=$(python3 - "$PWFILE" <<'EOF'
import base64, hashlib, os, sys
pw = open(sys.argv[1], "rb").read()
salt = os.urandom(8)
print("{SSHA}" + base64.b64encode(hashlib.sha1(pw + salt).digest() + salt).decode())
EOF
)

# Online load with ldapadd; records seconds, refused entries and the first
# refusal's result code.
online_load() {
  local server=$1 uri=$2 limit=$((60 + entries / 100)) start end rc=0 errors first
  start=$(date +%s.%N)
  timeout -k 5 30 ldapadd -c -x -o nettimeout=5 -H "$uri" -D "$admin_dn" -y "$PWFILE" -f "$BASE/top.ldif" \
    >/dev/null 2>"$BASE/$server-ldapadd-top.err" || true
  timeout -k 5 "$limit" ldapadd -c -x -o nettimeout=5 -H "$uri" -D "$admin_dn" -y "$PWFILE" -f "$BASE/rest.ldif" \
    >/dev/null 2>"$BASE/$server-ldapadd.err" || rc=$?
  end=$(date +%s.%N)
  grep -q '^ldap_add:.*(68)$' "$BASE/$server-ldapadd-top.err" || cat "$BASE/$server-ldapadd-top.err" >> "$BASE/$server-ldapadd.err"
  errors=$(grep -c '^ldap_add:' "$BASE/$server-ldapadd.err" || true)
  first=$(grep -m1 -o '^ldap_add:.*([-0-9]*)' "$BASE/$server-ldapadd.err" | grep -o '([-0-9]*)$' | tr -d '()' || true)
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    record load server="$server" kind=online reason="no end within ${limit}s"
  elif [ "$errors" -eq 0 ] && [ "$rc" -ne 0 ]; then
    first=$(grep -m1 -o '([-0-9]*)' "$BASE/$server-ldapadd.err" | tr -d '()' || true)
    record load server="$server" kind=online reason="ldapadd failed (error ${first:-$rc})"
  else
    record load server="$server" kind=online entries="$ldif_entries" errors="$errors" \
      first_error="${first:-0}" seconds="$(python3 -c "print($end - $start)")"
  fi
  say "$server: ldapadd of $ldif_entries entries ended (status $rc, $errors refused)"
}

# --- slapd --------------------------------------------------------------------
slapd_port=$(free_port)
slapd_uri="ldap://127.0.0.1:$slapd_port/"
SD=$BASE/slapd
mkdir -p "$SD/db"
# The configuration is the interop tests' own (tests/interop/slapd_harness.py):
# back-mdb, the core, cosine, inetorgperson and nis schemas, equality indexes
# on objectClass, uid, cn and mail, the administrator as rootdn.
SLAPD_HARNESS=$ROOT/tests/interop/slapd_harness.py
python3 "$SLAPD_HARNESS" config --dir "$SD" --suffix "$suffix" --rootdn "$admin_dn" --rootpw-file "$PWFILE"

say "slapd: offline load with slapadd"
start=$(date +%s.%N)
if timeout -k 5 $((60 + entries / 100)) "$SLAPADD" -q -f "$SD/slapd.conf" -l "$LDIF" >"$SD/slapadd.out" 2>&1; then
  end=$(date +%s.%N)
  record load server=slapd kind=offline entries="$ldif_entries" errors=0 first_error=0 \
    seconds="$(python3 -c "print($end - $start)")"
else
  record load server=slapd kind=offline reason="slapadd failed"
  tail -3 "$SD/slapadd.out" >&2 || true
fi
# The benchmark itself runs on the online load, like Kestrune's.
rm -rf "$SD/db" && mkdir -p "$SD/db"

say "slapd: starting on port $slapd_port"
python3 "$SLAPD_HARNESS" serve --dir "$SD" --uri "$slapd_uri" >"$SD/slapd.out" 2>&1 &
slapd_pid=$!
if ! wait_for_port "$slapd_port" "$slapd_pid" 30; then
  say "slapd did not start:"; tail -20 "$SD/slapd.out" >&2 || true
  slapd_pid=""
  slapd_down="did not start"
else
  slapd_down=""
  online_load slapd "$slapd_uri"
fi

# --- Kestrune -----------------------------------------------------------------
kestrune_port=$(free_port)
kestrune_uri="ldap://127.0.0.1:$kestrune_port/"
KW=$BASE/kestrune
make_kestrune_area() {  # folder port
  mkdir -p "$1/log"
  cp -R dist/. "$1/"
  # The listener and the administrator are the benchmark's own; everything
  # else stays as shipped.
  grep -v -e '^module[[:space:]]' -e '^log_level[[:space:]]' dist/kestrune.ini > "$1/kestrune.ini"
  cat >> "$1/kestrune.ini" <<EOF

# Written by bench/run.sh for one benchmark run.
log_level error
module ldap 127.0.0.1 $2 3600 1000 LDAP
base_dn $suffix
admin_username $admin_dn
admin_password $admin_ssha
record_password userPassword
EOF
  chmod 600 "$1/kestrune.ini"
  # Imports run as the user "manager" of user.dat.
  echo "manager:$admin_ssha:*:ALL,HIDDEN255" >> "$1/user.dat"
}

kestrune_down=""
if [ ! -x "$kestrune_bin" ]; then
  kestrune_down="no binary"
  record load server=kestrune kind=online reason="no binary"
  record load server=kestrune kind=offline reason="no binary"
else
  # Offline import in a separate area: measured only where the binary does
  # it; the output of a complete run names its last phase. A binary without
  # the command may start serving instead, which shows as its port opening.
  KO=$BASE/kestrune-offline
  offline_port=$(free_port)
  make_kestrune_area "$KO" "$offline_port"
  say "Kestrune: offline load with -fastimport (where it exists)"
  start=$(date +%s.%N)
  (cd "$KO" && exec "$kestrune_bin" -path . -fastimport "$LDIF" -yes -nostart) >"$KO/fastimport.out" 2>&1 </dev/null &
  offline_pid=$!
  kestrune_pid=$offline_pid  # stopped by the clean-up if the run is interrupted here
  offline_result=""
  for _ in $(seq 1 $(((60 + entries / 100) * 5))); do
    alive "$offline_pid" || break
    if (exec 3<>"/dev/tcp/127.0.0.1/$offline_port") 2>/dev/null; then offline_result="no -fastimport"; break; fi
    sleep 0.2
  done
  end=$(date +%s.%N)
  if alive "$offline_pid"; then
    stop_server "$offline_pid"
    offline_result=${offline_result:-no end in time}
  fi
  rc=0
  wait "$offline_pid" 2>/dev/null || rc=$?
  kestrune_pid=""
  if [ -z "$offline_result" ] && [ "$rc" -eq 0 ] && grep -q 'Phase 5: Write All bins out to disk' "$KO/fastimport.out" \
     && ! grep -qE 'Failed to|NOT OK|Import Errors' "$KO/fastimport.out"; then
    record load server=kestrune kind=offline entries="$ldif_entries" errors=0 first_error=0 \
      seconds="$(python3 -c "print($end - $start)")"
  else
    record load server=kestrune kind=offline reason="${offline_result:-no -fastimport}"
  fi
  [ "$keep" -eq 1 ] || rm -rf "$KO"

  make_kestrune_area "$KW" "$kestrune_port"
  say "Kestrune: starting on port $kestrune_port ($kestrune_bin)"
  (cd "$KW" && exec "$kestrune_bin" -path .) >"$KW/console.out" 2>&1 </dev/null &
  kestrune_pid=$!
  if ! wait_for_port "$kestrune_port" "$kestrune_pid" 60; then
    say "Kestrune did not start listening; last lines of its output and log:"
    tail -5 "$KW/console.out" >&2 || true
    tail -5 "$KW/log/kestrune.log" >&2 2>/dev/null || true
    stop_server "$kestrune_pid"
    kestrune_pid=""
    kestrune_down="not listening"
    record load server=kestrune kind=online reason="not listening"
  else
    online_load kestrune "$kestrune_uri"
  fi
fi

# --- Same answers ---------------------------------------------------------------
answers="not checked"
if [ -z "$kestrune_down" ] && [ -z "$slapd_down" ]; then
  say "Comparing the answers of both servers to a few searches"
  if python3 bench/compare_answers.py --uri-a "$kestrune_uri" --name-a Kestrune --uri-b "$slapd_uri" \
       --name-b slapd --bind-dn "$admin_dn" --bind-pw-file "$PWFILE" --suffix "$suffix" >"$BASE/answers.txt"; then
    answers="both servers answer the check searches the same way"
  else
    answers="DIFFERENT answers to the check searches (see above); figures may not compare like with like"
  fi
  cat "$BASE/answers.txt" >&2
fi

# --- Workloads --------------------------------------------------------------------
run_workload() {  # server uri workload pid
  local server=$1 uri=$2 workload=$3 pid=$4 out line cpu_before cpu_after
  out=$BASE/$server-$workload.out
  cpu_before=$(cpu_us "$pid")
  timeout -k 5 $((seconds + op_timeout + 30)) "$DRIVER" --uri "$uri" --workload "$workload" --suffix "$suffix" \
    --entries "$entries" --seconds "$seconds" --threads "$threads" --op-timeout "$op_timeout" \
    --bind-dn "$admin_dn" --bind-pw-file "$PWFILE" >"$out" 2>&1 || true
  cpu_after=$(cpu_us "$pid")
  line=$(grep -m1 '^RESULT ' "$out" || true)
  if [ -n "$line" ]; then
    if [ -n "$cpu_before" ] && [ -n "$cpu_after" ]; then line+=" cpu_us=$((cpu_after - cpu_before))"; fi
    printf 'result server=%s %s\n' "$server" "${line#RESULT }" >> "$RECORDS"
  else
    record missing server="$server" workload="$workload" reason="driver failed"
  fi
}

for workload in $workloads; do
  for server in kestrune slapd; do
    if [ "$server" = kestrune ]; then pid=$kestrune_pid uri=$kestrune_uri down=$kestrune_down
    else pid=$slapd_pid uri=$slapd_uri down=$slapd_down; fi
    if [ -z "$down" ] && ! alive "$pid"; then
      down="server exited"
      say "$server has exited"
      if [ "$server" = kestrune ]; then kestrune_down=$down; else slapd_down=$down; fi
    fi
    if [ -n "$down" ]; then
      record missing server="$server" workload="$workload" reason="$down"
      continue
    fi
    say "$server: $workload for ${seconds}s with $threads threads"
    run_workload "$server" "$uri" "$workload" "$pid"
  done
done

for server in kestrune slapd; do
  if [ "$server" = kestrune ]; then pid=$kestrune_pid; else pid=$slapd_pid; fi
  if alive "$pid"; then record memory server="$server" vmhwm_kb="$(vmhwm_kb "$pid")"; fi
done

# --- Start-up ---------------------------------------------------------------------
# Each server is stopped and started again on its loaded work area; the time
# runs from the start of the process to the first answered base search of
# the suffix.
first_answer() {  # server uri pid: records the seconds, or why there are none
  local server=$1 uri=$2 pid=$3 start=$4 limit=$((60 + entries / 1000))
  while true; do
    if ldapsearch -x -o nettimeout=1 -H "$uri" -D "$admin_dn" -y "$PWFILE" -s base -b "$suffix" dn \
         >/dev/null 2>&1; then
      record startup server="$server" seconds="$(python3 -c "print($(date +%s.%N) - $start)")"
      return 0
    fi
    if ! alive "$pid"; then record startup server="$server" reason="exited"; return 1; fi
    if python3 -c "import sys; sys.exit(0 if $(date +%s.%N) - $start > $limit else 1)"; then
      record startup server="$server" reason="no answer within ${limit}s"
      return 1
    fi
    sleep 0.02
  done
}
if [ -z "$slapd_down" ] && alive "$slapd_pid"; then
  stop_server "$slapd_pid"
  say "slapd: restarting"
  start=$(date +%s.%N)
  python3 "$SLAPD_HARNESS" serve --dir "$SD" --uri "$slapd_uri" >>"$SD/slapd.out" 2>&1 &
  slapd_pid=$!
  first_answer slapd "$slapd_uri" "$slapd_pid" "$start" || true
fi
if [ -z "$kestrune_down" ] && alive "$kestrune_pid"; then
  stop_server "$kestrune_pid"
  say "Kestrune: restarting"
  start=$(date +%s.%N)
  (cd "$KW" && exec "$kestrune_bin" -path .) >>"$KW/console.out" 2>&1 </dev/null &
  kestrune_pid=$!
  first_answer kestrune "$kestrune_uri" "$kestrune_pid" "$start" || true
fi

cores=$(nproc)
model=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo 2>/dev/null || true)
record info key=machine value="$cores cores${model:+, $model}; load average $load_at_start at the start; work areas on $storage"
record info key=data value="$entries people, $ldif_entries entries in the LDIF"
record info key=settings value="$seconds s a workload, $threads threads (one connection each)"
record info key=answers value="$answers${kestrune_note:+; Kestrune: $kestrune_note}"

echo
# The status says whether the harness worked (every slapd figure present),
# not how Kestrune did: a Kestrune failure is a figure of the table.
python3 bench/report.py "$RECORDS"
