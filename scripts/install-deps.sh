#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/packages.txt that are missing, and
# unpacks the header-only ones of scripts/packages-unpacked.txt into /opt/tarnlex-deps.
# Idempotent: does nothing (and never touches the network) when all are present.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
unpack_root=/opt/tarnlex-deps
list() { grep -Ev '^\s*(#|$)' "$1"; }

sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
updated=0
apt_update_once() {
  [[ $updated -eq 1 ]] && return
  "${sudo_cmd[@]}" apt-get update -qq
  updated=1
}

missing=()
for pkg in $(list "$here/packages.txt"); do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
# Debian's nodejs ships without npm; other builds of nodejs (already on some images) carry it and conflict with it.
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [[ ${#missing[@]} -gt 0 ]]; then
  echo "install-deps: installing ${missing[*]}"
  apt_update_once
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

for pkg in $(list "$here/packages-unpacked.txt"); do
  [[ -f "$unpack_root/.$pkg.stamp" ]] && continue
  echo "install-deps: unpacking $pkg into $unpack_root"
  apt_update_once
  tmp=$(mktemp -d)
  chmod 755 "$tmp"  # apt downloads as the _apt user
  (cd "$tmp" && apt-get download -qq "$pkg")
  "${sudo_cmd[@]}" mkdir -p "$unpack_root"
  "${sudo_cmd[@]}" dpkg-deb -x "$tmp"/"$pkg"_*.deb "$unpack_root"
  "${sudo_cmd[@]}" touch "$unpack_root/.$pkg.stamp"
  rm -rf "$tmp"
done
