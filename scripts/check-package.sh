#!/usr/bin/env bash
# The .deb of Tarnlex: made by CPack from the build, it lists the four executables (stripped),
# their manual pages, the desktop entry, the icons, the metadata, the copyright and changelog;
# both desktop files validate, its Depends are filled, Debian's checker finds nothing but what the
# override file explains, and installed into a scratch root it puts tarnlex on the path, an
# executable that names the .deb as its installer. Usage: check-package.sh <build dir> <packaging dir>
set -euo pipefail
build=$1
src=$2
for tool in cpack dpkg-deb dpkg desktop-file-validate appstreamcli lintian file; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 0; }
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; exit 1; }
deb=$(ls "$out"/tarnlex_*.deb)
contents=$(dpkg-deb --contents "$deb")
for path in usr/bin/tarnlex usr/bin/tarnlex-watchdog usr/bin/tarnlex-pty-host usr/bin/tarnlex-mcp \
    usr/share/applications/com.vornesk.tarnlex.desktop usr/share/metainfo/com.vornesk.tarnlex.metainfo.xml \
    usr/share/icons/hicolor/32x32/apps/com.vornesk.tarnlex.png usr/share/icons/hicolor/128x128/apps/com.vornesk.tarnlex.png \
    usr/share/icons/hicolor/256x256/apps/com.vornesk.tarnlex.png usr/share/doc/tarnlex/copyright \
    usr/share/doc/tarnlex/changelog.gz usr/share/man/man1/tarnlex.1.gz usr/share/man/man1/tarnlex-watchdog.1.gz \
    usr/share/man/man1/tarnlex-pty-host.1.gz usr/share/man/man1/tarnlex-mcp.1.gz; do
  grep -q " \./$path\$" <<<"$contents" || { echo "FAIL: $path is not in the package"; echo "$contents"; exit 1; }
done
depends=$(dpkg-deb --field "$deb" Depends)
for lib in libcurl libsodium libwebkit2gtk-4.1; do
  grep -q "$lib" <<<"$depends" || { echo "FAIL: Depends lacks $lib: $depends"; exit 1; }
done
desktop-file-validate "$src/com.vornesk.tarnlex.desktop"
# Every error and warning of Debian's checker is a fault unless the override file names the tag
# with its reason ("tag: reason" lines).
allowed=$(grep -Ev '^\s*(#|$)' "$src/lintian-overrides.txt" | cut -d: -f1 || true)
lintian --tag-display-limit 0 "$deb" >"$out/lintian.log" 2>&1 || true
faults=$(grep -E '^[EW]: ' "$out/lintian.log" | while read -r _ _ tag _; do
  grep -qxF "$tag" <<<"$allowed" || echo "$tag"; done || true)
if [ -n "$faults" ]; then echo "FAIL: lintian reports what no override explains:"; grep -E '^[EW]: ' "$out/lintian.log"; exit 1; fi
appstreamcli validate --no-net "$src/com.vornesk.tarnlex.metainfo.xml" >/dev/null
root="$out/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --force-not-root --force-depends --force-script-chrootless --log=/dev/null -i "$deb" >"$out/dpkg.log" 2>&1 || { cat "$out/dpkg.log"; exit 1; }
found=$(PATH="$root/usr/bin" command -v tarnlex) || { echo "FAIL: tarnlex is not on the path of the scratch root"; exit 1; }
[ -x "$found" ] || { echo "FAIL: $found is not executable"; exit 1; }
for exe in tarnlex tarnlex-watchdog tarnlex-pty-host tarnlex-mcp; do
  file -b "$root/usr/bin/$exe" | grep -q ', stripped' || { echo "FAIL: $exe is not stripped: $(file -b "$root/usr/bin/$exe")"; exit 1; }
done
# The application reads its installer marker from its own bytes: it ends in DEB, once, and no
# source build's marker is left.
count=$(grep -ca "__TARNLEX_BUNDLE_TYPE_V_DEB" "$found" || true)
[ "$count" = 1 ] || { echo "FAIL: the installed tarnlex carries the DEB marker $count times"; exit 1; }
if grep -qa "__TARNLEX_BUNDLE_TYPE_V_SRC" "$found"; then echo "FAIL: the installed tarnlex still carries the source marker"; exit 1; fi
echo "1 passed, 0 failed"
