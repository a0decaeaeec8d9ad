#!/usr/bin/env bash
# The .deb of Tarnlex: made by CPack from the build, it lists the four executables, the desktop
# entry, the icons and the metadata, both files validate, its Depends are filled, and installed
# into a scratch root it puts tarnlex on the path, an executable that names the .deb as its
# installer. Usage: check-package.sh <build dir> <packaging dir>
set -euo pipefail
build=$1
src=$2
for tool in cpack dpkg-deb dpkg desktop-file-validate appstreamcli nm readelf; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 0; }
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; exit 1; }
deb=$(ls "$out"/tarnlex_*.deb)
contents=$(dpkg-deb --contents "$deb")
for path in usr/bin/tarnlex usr/bin/tarnlex-watchdog usr/bin/tarnlex-pty-host usr/bin/tarnlex-mcp \
    usr/share/applications/com.vornesk.tarnlex.desktop usr/share/metainfo/com.vornesk.tarnlex.metainfo.xml \
    usr/share/icons/hicolor/32x32/apps/com.vornesk.tarnlex.png usr/share/icons/hicolor/128x128/apps/com.vornesk.tarnlex.png \
    usr/share/icons/hicolor/256x256/apps/com.vornesk.tarnlex.png; do
  grep -q " \./$path\$" <<<"$contents" || { echo "FAIL: $path is not in the package"; echo "$contents"; exit 1; }
done
depends=$(dpkg-deb --field "$deb" Depends)
for lib in libcurl libsodium libwebkit2gtk-4.1; do
  grep -q "$lib" <<<"$depends" || { echo "FAIL: Depends lacks $lib: $depends"; exit 1; }
done
desktop-file-validate "$src/com.vornesk.tarnlex.desktop"
appstreamcli validate --no-net "$src/com.vornesk.tarnlex.metainfo.xml" >/dev/null
root="$out/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --force-not-root --force-depends --force-script-chrootless --log=/dev/null -i "$deb" >"$out/dpkg.log" 2>&1 || { cat "$out/dpkg.log"; exit 1; }
found=$(PATH="$root/usr/bin" command -v tarnlex) || { echo "FAIL: tarnlex is not on the path of the scratch root"; exit 1; }
[ -x "$found" ] || { echo "FAIL: $found is not executable"; exit 1; }
# The marker's bytes where the application reads them at run time (its symbol, mapped back to the
# file through the loadable segments) end in DEB, and no source build's marker is left.
sym=$(nm -C "$found" | awk '/kInstallerMarker$/ && !seen++ { print $1 }')
[ -n "$sym" ] || { echo "FAIL: $found has no installer marker symbol"; exit 1; }
addr=$((16#$sym))
offset=
while read -r _ off vaddr _ filesz _; do
  if (( addr >= vaddr && addr + 27 <= vaddr + filesz )); then offset=$((addr - vaddr + off)); break; fi
done < <(readelf -lW "$found" | awk '$1 == "LOAD"')
[ -n "$offset" ] || { echo "FAIL: the marker at $sym lies in no loadable segment"; exit 1; }
marker=$(dd if="$found" bs=1 skip="$offset" count=27 status=none)
[ "$marker" = "__TARNLEX_BUNDLE_TYPE_V_DEB" ] || { echo "FAIL: the installed tarnlex carries the marker '$marker'"; exit 1; }
if grep -qa "__TARNLEX_BUNDLE_TYPE_V_SRC" "$found"; then echo "FAIL: the installed tarnlex still carries the source marker"; exit 1; fi
echo "1 passed, 0 failed"
