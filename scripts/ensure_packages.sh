#!/usr/bin/env bash
# Installs the Debian packages named as arguments when any is missing.
# As root it uses apt-get; otherwise sudo when it needs no password;
# otherwise it says what to install and fails.
set -euo pipefail
missing=()
for pkg in "$@"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  runner=()
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  runner=(sudo -n)
else
  echo "Missing packages: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
"${runner[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${runner[@]}" apt-get install -y -qq "${missing[@]}"
# slapd is only a peer that the tests and the benchmark start themselves, as
# the current user on their own ports. The system service its package starts
# (as root, on port 389) would stay behind: stop it and keep it off at boot.
for pkg in "${missing[@]}"; do
  [ "$pkg" = slapd ] || continue
  if [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1; then
    "${runner[@]}" systemctl disable --now slapd >/dev/null 2>&1 || true
  elif [ -x /etc/init.d/slapd ]; then
    "${runner[@]}" /etc/init.d/slapd stop >/dev/null 2>&1 || true
    "${runner[@]}" update-rc.d slapd disable >/dev/null 2>&1 || true
  fi
done
