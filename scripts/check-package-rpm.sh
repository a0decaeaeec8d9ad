#!/usr/bin/env bash
# The .rpm of Tarnlex: made by CPack from the build, it lists the four executables (stripped),
# their manual pages, the desktop entry, the icons, the metadata, the copyright and changelog, owns
# no folder of the system, requires the libraries the executables link, and installed into a
# scratch root it puts tarnlex on the path, an executable that names the .rpm as its installer.
# Usage: check-package-rpm.sh <build dir>
set -euo pipefail
build=$1
for tool in cpack rpm rpmbuild file; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 0; }
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cpack -G RPM --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; exit 1; }
pkg=$(ls "$out"/tarnlex-*.rpm)
files=$(rpm -qpl "$pkg")
for path in /usr/bin/tarnlex /usr/bin/tarnlex-watchdog /usr/bin/tarnlex-pty-host /usr/bin/tarnlex-mcp \
    /usr/share/applications/com.vornesk.tarnlex.desktop /usr/share/metainfo/com.vornesk.tarnlex.metainfo.xml \
    /usr/share/icons/hicolor/256x256/apps/com.vornesk.tarnlex.png /usr/share/doc/tarnlex/copyright \
    /usr/share/doc/tarnlex/changelog.gz /usr/share/man/man1/tarnlex.1.gz /usr/share/man/man1/tarnlex-mcp.1.gz; do
  grep -qxF "$path" <<<"$files" || { echo "FAIL: $path is not in the package"; echo "$files"; exit 1; }
done
# A package that claims /usr/share/man or /usr/lib/.build-id conflicts with the system's own.
for owned in /usr /usr/bin /usr/share /usr/share/man /usr/share/man/man1 /usr/share/icons /usr/share/applications /usr/lib/.build-id; do
  if grep -qxF "$owned" <<<"$files"; then echo "FAIL: the package owns the system folder $owned"; exit 1; fi
done
requires=$(rpm -qpR "$pkg")
for lib in libcurl.so.4 libsodium.so libwebkit2gtk-4.1.so.0 libgtk-3.so.0; do
  grep -q "^$lib" <<<"$requires" || { echo "FAIL: Requires lacks $lib:"; echo "$requires"; exit 1; }
done
[ "$(rpm -qp --qf '%{LICENSE}' "$pkg")" = Proprietary ] || { echo "FAIL: the package names no licence"; exit 1; }
root="$out/root"
mkdir -p "$root"
rpm --root "$root" --initdb
rpm --root "$root" -i --nodeps --noscripts --nosignature "$pkg" >"$out/rpm.log" 2>&1 || { cat "$out/rpm.log"; exit 1; }
[ "$(rpm --root "$root" -q --qf '%{NAME}' tarnlex)" = tarnlex ] || { echo "FAIL: the scratch root's database does not list tarnlex"; exit 1; }
found=$(PATH="$root/usr/bin" command -v tarnlex) || { echo "FAIL: tarnlex is not on the path of the scratch root"; exit 1; }
for exe in tarnlex tarnlex-watchdog tarnlex-pty-host tarnlex-mcp; do
  file -b "$root/usr/bin/$exe" | grep -q ', stripped' || { echo "FAIL: $exe is not stripped"; exit 1; }
done
count=$(grep -ca "__TARNLEX_BUNDLE_TYPE_V_RPM" "$found" || true)
[ "$count" = 1 ] || { echo "FAIL: the installed tarnlex carries the RPM marker $count times"; exit 1; }
if grep -qa "__TARNLEX_BUNDLE_TYPE_V_SRC" "$found"; then echo "FAIL: the installed tarnlex still carries the source marker"; exit 1; fi
echo "1 passed, 0 failed"
