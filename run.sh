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
  mkdir -p work/log
  cp -R dist/. work/
  admin=$(random_password)
  manager=$(random_password)
  umask 077
  {
    echo ""
    echo "# Written by run.sh on first set-up."
    echo "admin_password $admin"
    echo "managers_password $manager"
  } >> work/kestrune.ini
  chmod 600 work/kestrune.ini
  echo "================================================================"
  echo " Administrator password (admin_password):  $admin"
  echo " Manager console password (managers_password): $manager"
  echo " They are stored in work/kestrune.ini and not shown again."
  echo "================================================================"
fi
mkdir -p work/log

args=(-path .)
# Until the LDAP listener exists a normal run would only report
# "No LDAP server running"; -run serves the modules that do exist.
if ! grep -qsi '"ldap"' core/*.cpp; then
  echo "Note: the LDAP module is not built yet; running with -run (serving the modules that exist)."
  args+=(-run)
fi
echo "Starting Kestrune in ./work (log: work/log/kestrune.log). Ctrl-C stops it."
cd work
exec ../build/kestrune "${args[@]}"
