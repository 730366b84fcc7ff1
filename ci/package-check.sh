#!/usr/bin/env bash
# Checks what a user gets: `cmake --install` into a scratch prefix, the
# manual page, and the Debian package (built, installed, run, removed).
# Needs cmake, g++, dpkg-dev, file, groff-base and man-db; installing and
# removing the package needs root.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/release
# The page as the build fills it in (version and date on its .TH line).
page=$build/doc/modprep.1
scratch=$(mktemp -d)
installed_here=no

cleanup() {
  # A failure between install and removal must not leave the package behind.
  if [ "$installed_here" = yes ]; then dpkg -r modprep >/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
  echo "package-check: $*" >&2
  exit 1
}

cmake --workflow --preset release

echo "== version and date: project(), CHANGELOG, manual page"
# The newest CHANGELOG entry names the version and the date; the build must
# have put both on the page's .TH line, and nothing else of it may change.
version=$(dpkg-parsechangelog -l CHANGELOG -S Version)
# The entry's own day, whatever its time zone: "Tue, 22 Dec 2026 ..." -> 2026-12-22.
date=$(date -d "$(dpkg-parsechangelog -l CHANGELOG -S Date | cut -d' ' -f2-4)" +%F)
grep -q "^project(modprep VERSION $version " CMakeLists.txt ||
  fail "CHANGELOG's version $version is not the one in project()"
th=".TH MODPREP 1 $date \"modprep $version\" \"User Commands\""
[ "$(grep '^\.TH ' "$page")" = "$th" ] || fail "page has $(grep '^\.TH ' "$page"), not $th"
diff <(grep -v '^\.TH ' man/modprep.1) <(grep -v '^\.TH ' "$page") ||
  fail "the build changed the page beyond its .TH line"

echo "== cmake --install into a scratch prefix"
cmake --install "$build" --prefix "$scratch/prefix"
[ -x "$scratch/prefix/bin/modprep" ] || fail "bin/modprep not installed"
[ -f "$scratch/prefix/share/man/man1/modprep.1" ] || fail "share/man/man1/modprep.1 not installed"
cmp "$page" "$scratch/prefix/share/man/man1/modprep.1" || fail "installed manual page differs"

echo "== manual page renders without warnings"
warnings=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed: $warnings"
[ -z "$warnings" ] || fail "groff warns: $warnings"
warnings=$(MANWIDTH=80 man --warnings -l "$scratch/prefix/share/man/man1/modprep.1" 2>&1 >/dev/null) ||
  fail "man -l failed: $warnings"
[ -z "$warnings" ] || fail "man -l warns: $warnings"
# The NAME line must parse, or `man -k` and whatis will not find the page.
lexgrog "$page" | grep -q '"modprep - ' || fail "lexgrog cannot read the NAME section"

echo "== Debian package"
rm -f "$build"/modprep_*.deb
(cd "$build" && cpack -G DEB)
debs=("$build"/modprep_*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one package, got: ${debs[*]}"
deb=${debs[0]}
contents=$(dpkg-deb --contents "$deb")
echo "$contents"
grep -q ' \./usr/bin/modprep$' <<<"$contents" || fail "package lacks usr/bin/modprep"
grep -q ' \./usr/share/man/man1/modprep\.1$' <<<"$contents" || fail "package lacks the manual page"
dpkg-deb --info "$deb"
[ "$(dpkg-deb --field "$deb" Section)" = utils ] || fail "section is not utils"
dpkg-deb --field "$deb" Maintainer | grep -q . || fail "no maintainer"
dpkg-deb --field "$deb" Depends | grep -q 'libc6' || fail "no dependencies from dpkg-shlibdeps"

if [ "$(id -u)" -ne 0 ]; then
  echo "== not root: installing the package with dpkg -i is left out"
  exit 0
fi

echo "== dpkg -i, run the installed modprep, dpkg -r"
if dpkg -s modprep >/dev/null 2>&1; then
  echo "modprep was installed before; the new package replaces it and stays"
else
  installed_here=yes
fi
dpkg -i "$deb"
[ "$(man -w modprep)" = /usr/share/man/man1/modprep.1 ] || fail "man modprep does not find the page"
mkdir "$scratch/run"
status=0
out=$(cd "$scratch/run" && printf 'n\nn\n' | /usr/bin/modprep 2>"$scratch/err") || status=$?
[ "$status" -eq 0 ] || fail "installed modprep exited with $status: $(cat "$scratch/err")"
[ ! -s "$scratch/err" ] || fail "installed modprep wrote to standard error: $(cat "$scratch/err")"
expected="Do you want to lowercase everything?
(run if you extracted some mods since the last time you ran this utility)
[Y]es or [N]o
Do you want to generate linux.ini from baldur.ini?
(needed once per installation)
[Y]es or [N]o"
[ "$out" = "$expected" ] || fail "installed modprep printed: $out"
[ -z "$(ls -A "$scratch/run")" ] || fail "two noes changed the working directory"
if [ "$installed_here" = yes ]; then
  dpkg -r modprep
  installed_here=no
  [ ! -e /usr/bin/modprep ] || fail "dpkg -r left /usr/bin/modprep"
  [ ! -e /usr/share/man/man1/modprep.1 ] || fail "dpkg -r left the manual page"
fi
echo "package-check: all passed"
