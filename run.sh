#!/usr/bin/env bash
# Builds the server in Release and runs it in the foreground from ./work,
# creating the work area from dist/ (with fresh random passwords) the first
# time. Ctrl-C stops it cleanly.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/packages.sh
scripts/ensure_packages.sh "${BUILD_PACKAGES[@]}"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target kestrune

random_password() { head -c 24 /dev/urandom | base64 | tr -d '/+=' | head -c 24; }

if [ ! -d work ]; then
  echo "Creating the work area ./work from dist/"
  # Private from the start: user.dat, the settings and later the data.
  umask 077
  mkdir -p work/log
  cp -R dist/. work/
  admin=$(random_password)
  manager=$(random_password)
  {
    echo ""
    echo "# Written by run.sh on first set-up: a first suffix and its administrator."
    echo "base_dn dc=example,dc=com"
    echo "admin_username cn=admin,dc=example,dc=com"
    echo "admin_password $admin"
    echo "managers_password $manager"
  } >> work/kestrune.ini
  # A self-signed certificate for the TLS modules (ldaps, https) and LDAP
  # StartTLS; replace work/tls/server.crt and server.key with real ones.
  mkdir -p work/tls
  openssl req -x509 -newkey rsa:2048 -nodes -days 825 -subj "/CN=$(hostname)" \
    -keyout work/tls/server.key -out work/tls/server.crt 2>/dev/null
  chmod 600 work/tls/server.key
  {
    echo ""
    echo "# Written by run.sh on first set-up: TLS with a self-signed certificate."
    echo "tls_cert_file ./tls/server.crt"
    echo "tls_key_file ./tls/server.key"
    echo "module ldaps 127.0.0.1 6360 3600 100 LDAPS"
    echo "module https 127.0.0.1 8443 3600 50 WebTLS"
  } >> work/kestrune.ini
  chmod 600 work/kestrune.ini
  echo "================================================================"
  echo " Suffix (base_dn):                         dc=example,dc=com"
  echo " Administrator (admin_username):           cn=admin,dc=example,dc=com"
  echo " Administrator password (admin_password):  $admin"
  echo " Manager console password (managers_password): $manager"
  echo " They are stored in work/kestrune.ini and not shown again."
  echo " TLS certificate (self-signed): work/tls/server.crt"
  echo "================================================================"
fi
mkdir -p work/log

echo "Starting Kestrune in ./work (log: work/log/kestrune.log). Ctrl-C stops it."
echo "Listening (from work/kestrune.ini):"
grep -E '^module ' work/kestrune.ini | awk '{printf "  %-8s %s:%s\n", $2, $3, $4}'
admin_dn=$(awk '$1=="admin_username"{print $2}' work/kestrune.ini | tail -n 1)
suffix=$(awk '$1=="base_dn"{print $2}' work/kestrune.ini | tail -n 1)
ldap_port=$(awk '$1=="module" && tolower($2)=="ldap"{print $4; exit}' work/kestrune.ini)
if [ -n "$admin_dn" ] && [ -n "$ldap_port" ]; then
  echo "Log in with: ldapsearch -x -H ldap://127.0.0.1:$ldap_port -D '$admin_dn' -W -b '${suffix}'"
  echo "  (the password is admin_password in work/kestrune.ini)"
fi
http_port=$(awk '$1=="module" && tolower($2)=="http"{print $4; exit}' work/kestrune.ini)
if [ -n "$http_port" ] && [ -n "$admin_dn" ]; then
  echo "Web administration: http://127.0.0.1:$http_port/admin.cgi  (user $admin_dn, password admin_password)"
fi
manager_port=$(awk '$1=="module" && tolower($2)=="manager"{print $4; exit}' work/kestrune.ini)
if [ -n "$manager_port" ]; then
  echo "Manager console on 127.0.0.1:$manager_port: nc 127.0.0.1 $manager_port, then LOGIN <managers_password>"
  echo "  (managers_password is in work/kestrune.ini; PROCESS, STATS, RELOAD, SHUTDOWN, QUIT)"
fi
cd work
exec ../build/kestrune -path .
