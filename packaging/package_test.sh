#!/usr/bin/env bash
# Builds the Debian package from a build tree and inspects it: control
# fields, file list, extraction into a scratch root and, when the program is
# part of the build, that its libraries resolve.
#   package_test.sh <build tree> <version> <has program: 0|1>
set -euo pipefail

build=$1
version=$2
has_program=$3

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" > "$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
arch=$(dpkg --print-architecture)
deb="$scratch/out/quorvane_${version}_${arch}.deb"
[ -f "$deb" ] || { ls -l "$scratch/out" >&2; fail "no $deb"; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = quorvane ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), want $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ "$(field Section)" = sound ] || fail "Section: $(field Section)"
[[ "$(field Description)" == "Desktop recorder for meetings and calls"* ]] || fail "Description: $(field Description)"
depends=$(field Depends)
[[ "$depends" == *ffmpeg* ]] || fail "Depends lacks ffmpeg: $depends"
if [ "$has_program" = 1 ]; then
  [[ "$depends" == *libc6* ]] || fail "Depends lacks the linked libraries: $depends"
fi

files=$(dpkg-deb -c "$deb" | awk '{print $6}')
want=(./usr/share/applications/quorvane.desktop ./usr/share/icons/hicolor/scalable/apps/quorvane.svg
      ./usr/lib/quorvane/install-update)
[ "$has_program" = 1 ] && want+=(./usr/bin/quorvane)
for f in "${want[@]}"; do
  grep -qx -- "$f" <<< "$files" || fail "missing $f in: $files"
done
if grep -v -e '^\./$' -e '^\./usr/' <<< "$files" | grep -q .; then fail "files outside /usr: $files"; fi

root="$scratch/root"
dpkg-deb -x "$deb" "$root"
entry="$root/usr/share/applications/quorvane.desktop"
grep -qx 'Exec=quorvane %u' "$entry" || fail "desktop entry Exec"
grep -qx 'MimeType=x-scheme-handler/quorvane;' "$entry" || fail "desktop entry MimeType"
if command -v desktop-file-validate > /dev/null; then desktop-file-validate "$entry" || fail "desktop entry invalid"; fi
grep -q '<svg' "$root/usr/share/icons/hicolor/scalable/apps/quorvane.svg" || fail "icon"
helper="$root/usr/lib/quorvane/install-update"
[ -x "$helper" ] && sh -n "$helper" || fail "install helper"

if [ "$has_program" = 1 ]; then
  program="$root/usr/bin/quorvane"
  [ -x "$program" ] || fail "program not executable"
  links=$(ldd "$program") || fail "ldd failed"
  if grep -q 'not found' <<< "$links"; then fail "unresolved libraries: $links"; fi
fi
echo "package ok: $deb"
