#!/usr/bin/env bash
# Checks the Debian package as a player's system would see it:
#   tests/package/deb_package_test.sh <package.deb>
# It is unpacked (dpkg-deb -x) into a temporary root; its control fields, files and copyright file
# are checked; lintian (Debian's package checker) must find no error; and the unpacked program is
# started once, in background mode with its own settings folder and listen address and every
# outside service pointed at a closed port, until its panel answers.
set -euo pipefail
deb=$(realpath "$1")
here=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
pid=""
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "deb_package: $*" >&2; exit 1; }

root=$work/root
dpkg-deb -x "$deb" "$root"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tillvalelink ] || fail "package name $(field Package)"
[ "$(field Architecture)" = amd64 ] || fail "architecture $(field Architecture)"
[[ $(basename "$deb") == "tillvalelink_$(field Version)_amd64.deb" ]] || fail "file name $(basename "$deb")"
# dpkg-shlibdeps names at least the C library, whatever else the program links dynamically.
grep -q 'libc6' <<<"$(field Depends)" || fail "Depends without the C library: $(field Depends)"
grep -q 'playerctl' <<<"$(field Recommends)" || fail "playerctl is not recommended: $(field Recommends)"
echo "deb_package: $(field Package) $(field Version), depends on: $(field Depends)"

for f in usr/bin/tillvalelink usr/share/applications/tillvalelink.desktop \
  usr/share/icons/hicolor/256x256/apps/tillvalelink.png usr/share/doc/tillvalelink/copyright \
  usr/share/man/man1/tillvalelink.1.gz; do
  [ -f "$root/$f" ] || fail "no /$f"
done
[ -x "$root/usr/bin/tillvalelink" ] || fail "/usr/bin/tillvalelink is not executable"
desktop=$root/usr/share/applications/tillvalelink.desktop
grep -qx 'Exec=tillvalelink' "$desktop" || fail "the menu entry does not start the program: $(cat "$desktop")"
grep -qx 'Icon=tillvalelink' "$desktop" || fail "the menu entry has no icon"
file -b "$root/usr/share/icons/hicolor/256x256/apps/tillvalelink.png" | grep -q 'PNG image data, 256 x 256' ||
  fail "the icon is not a 256 x 256 PNG"
# Every library of the list has its notice in the copyright file.
while IFS='|' read -r name _ builds _; do
  name=$(xargs <<<"$name")
  [[ $builds == *linux* ]] || continue
  grep -qxF "$name" "$root/usr/share/doc/tillvalelink/copyright" || fail "the copyright file lacks $name"
done < <(sed -e '/^#/d' -e '/^[[:space:]]*$/d' "$here/packaging/licences.list")

# lintian: no error (warnings and notes are printed).
lintian --fail-on error "$deb" || fail "lintian found errors"

# The unpacked program starts and its panel answers.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
closed=http://127.0.0.1:1
mkdir -p "$work/home" "$work/appdata/TillvaleLink"
printf '{"hubURL": "%s", "feeds": ["%s/feed.xml"]}\n' "$closed" "$closed" >"$work/appdata/TillvaleLink/config.json"
env -i PATH=/usr/bin:/bin HOME="$work/home" APPDATA="$work/appdata" BROWSER=true \
  TILLVALELINK_ADDR=127.0.0.1:$port TILLVALELINK_NWS=$closed TILLVALELINK_RADAR=$closed/ridge/standard/ \
  TILLVALELINK_CLAUDE=$closed TILLVALELINK_OPENAI=$closed TILLVALELINK_ARCHIVE=$closed \
  "$root/usr/bin/tillvalelink" --background >"$work/output.txt" 2>&1 &
pid=$!
for _ in $(seq 150); do
  code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/" || true)
  [ "$code" = 000 ] || break
  kill -0 "$pid" 2>/dev/null || fail "the program ended: $(cat "$work/output.txt")"
  sleep 0.2
done
[ "$code" != 000 ] || fail "the panel did not answer within 30 s"
# The terminal's one line names the panel's address.
grep -qF "control panel at http://127.0.0.1:$port/" "$work/output.txt" ||
  fail "no start-up line with the panel's address: $(cat "$work/output.txt")"
echo "deb_package: the unpacked program's panel answered ($code): $(head -n1 "$work/output.txt")"
