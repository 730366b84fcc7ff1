#!/usr/bin/env bash
# Checks what a user gets: `cmake --install` into a scratch prefix, the
# manual page, and the Debian package (built, checked by lintian, installed,
# run, removed). Needs cmake, g++, dpkg-dev, file, groff-base, man-db,
# lintian and devscripts (hardening-check); installing and removing the
# package needs root.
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
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix"
for f in bin/modprep share/man/man1/modprep.1.gz share/doc/modprep/copyright \
         share/doc/modprep/changelog.gz; do
  [ -f "$prefix/$f" ] || fail "$f not installed"
done
[ -x "$prefix/bin/modprep" ] || fail "bin/modprep is not executable"
[ ! -e "$prefix/share/man/man1/modprep.1" ] || fail "an uncompressed page was installed too"
# gzip -9n: no name, no time stamp, so the same page always gives the same bytes.
gzip -9n -c "$page" | cmp - "$prefix/share/man/man1/modprep.1.gz" ||
  fail "installed page is not the built page through gzip -9n"
gzip -9n -c CHANGELOG | cmp - "$prefix/share/doc/modprep/changelog.gz" ||
  fail "installed changelog is not CHANGELOG through gzip -9n"

echo "== manual page renders without warnings"
warnings=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed: $warnings"
[ -z "$warnings" ] || fail "groff warns: $warnings"
# `man modprep` with only the prefix's bin on PATH: man derives share/man
# from it, as the README says.
found=$(env -u MANPATH PATH="$prefix/bin:$PATH" man -w modprep) || fail "man -w modprep found nothing"
[ "$found" = "$prefix/share/man/man1/modprep.1.gz" ] || fail "man -w modprep gives $found"
warnings=$(env -u MANPATH PATH="$prefix/bin:$PATH" MANWIDTH=80 man --warnings modprep 2>&1 >"$scratch/page.txt") ||
  fail "man modprep failed: $warnings"
[ -z "$warnings" ] || fail "man modprep warns: $warnings"
grep -q "^NAME" "$scratch/page.txt" && grep -q "modprep $version  *$date" "$scratch/page.txt" ||
  fail "man modprep does not show the page of modprep $version of $date"
# The NAME line must parse, or `man -k` and whatis will not find the page.
lexgrog "$prefix/share/man/man1/modprep.1.gz" | grep -q '"modprep - ' ||
  fail "lexgrog cannot read the NAME section"

echo "== copyright file in the machine-readable format"
# lintian checks that format only in a source package: give it one made of the
# copyright file alone, and run that check only.
src=$scratch/src/modprep-$version
mkdir -p "$src/debian/source"
cp "$prefix/share/doc/modprep/copyright" "$src/debian/copyright"
cp CHANGELOG "$src/debian/changelog"
echo "3.0 (native)" >"$src/debian/source/format"
printf 'Source: modprep\nMaintainer: %s\n\nPackage: modprep\nArchitecture: any\nDescription: %s\n' \
  "$(dpkg-parsechangelog -l CHANGELOG -S Maintainer)" "modprep" >"$src/debian/control"
(cd "$scratch/src" && dpkg-source --build "modprep-$version" >dpkg-source.log 2>&1) ||
  fail "dpkg-source failed: $(cat "$scratch/src/dpkg-source.log")"
lintian --check-part debian/copyright/dep5 --fail-on error,warning "$scratch/src/modprep_$version.dsc" ||
  fail "lintian finds fault with the copyright file"

echo "== Debian package"
rm -f "$build"/modprep_*.deb
# Under umask 077, so that the package's directories are shown to get 0755
# whatever the builder's umask (lintian warns about any other mode).
(umask 077 && cd "$build" && cpack -G DEB)
debs=("$build"/modprep_*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one package, got: ${debs[*]}"
deb=${debs[0]}
contents=$(dpkg-deb --contents "$deb")
echo "$contents"
for f in usr/bin/modprep usr/share/man/man1/modprep.1.gz usr/share/doc/modprep/copyright \
         usr/share/doc/modprep/changelog.gz; do
  grep -q " \./${f//./\\.}\$" <<<"$contents" || fail "package lacks $f"
done
dpkg-deb --info "$deb"
# Native: the version has no Debian revision, so the changelog is changelog.gz.
[ "$(dpkg-deb --field "$deb" Version)" = "$version" ] || fail "package version is not $version"
[ "$(dpkg-deb --field "$deb" Section)" = utils ] || fail "section is not utils"
dpkg-deb --field "$deb" Maintainer | grep -q . || fail "no maintainer"
dpkg-deb --field "$deb" Depends | grep -q 'libc6' || fail "no dependencies from dpkg-shlibdeps"

echo "== lintian"
# Any error or warning fails; informational, pedantic and experimental tags
# are shown but pass, except for the hardening tags: the release build is
# hardened, so lintian may name none of them but this one, which stays:
#   hardening-no-fortify-functions: the build has -D_FORTIFY_SOURCE=2 (checked
#     below), but no call is left for the C library to check at run time.
#     Each fortifiable call either works on a buffer whose size the compiler
#     cannot know (read into a stream's buffer, memcpy, memmove and memset in
#     the strings and the long-line buffer), or is proven safe at compile time
#     (readlink into a local buffer of the length it is given), and then the
#     plain call is made.
lintian_out=$(lintian -I -E --pedantic --fail-on error,warning "$deb") ||
  fail "lintian reports errors or warnings: $lintian_out"
echo "$lintian_out"
hardening_tags=$(grep -o 'hardening-[a-z-]*' <<<"$lintian_out" | sort -u | grep -vx hardening-no-fortify-functions || true)
[ -z "$hardening_tags" ] || fail "lintian shows hardening tags: $hardening_tags"

echo "== hardening of the packaged binary"
# The binary as the package installs it (stripped). hardening-check, from
# devscripts, finds each protection in the binary itself.
dpkg-deb -x "$deb" "$scratch/deb"
checked=$(hardening-check -v "$scratch/deb/usr/bin/modprep" || true)
echo "$checked"
for line in "Position Independent Executable: yes" "Stack protected: yes" \
            "Read-only relocations: yes" "Immediate binding: yes"; do
  grep -qF " $line" <<<"$checked" || fail "hardening-check does not find \"$line\""
done
# Fortified calls where there are any: a binary with no protected call must
# have been compiled with the flag, and only then may lintian's tag stay.
if ! grep -qF " Fortify Source functions: yes" <<<"$checked"; then
  grep -qF " Fortify Source functions: no, only unprotected functions found!" <<<"$checked" ||
    fail "hardening-check finds no fortifiable call to judge"
  grep -q -- '-D_FORTIFY_SOURCE=2' "$build/CMakeFiles/modprep_core.dir/flags.make" ||
    fail "the release build does not compile with -D_FORTIFY_SOURCE=2"
elif grep -q hardening-no-fortify-functions <<<"$lintian_out"; then
  fail "lintian misses the fortified calls that hardening-check finds"
fi
# -fcf-protection: every function begins with an endbr64. The binary cannot
# carry the IBT/SHSTK property note (which hardening-check looks for), as
# Debian's C start files (Scrt1.o, crti.o, crtn.o) lack it and the linker
# keeps the note only when every object has it.
endbr=$(objdump -d "$scratch/deb/usr/bin/modprep" | grep -c endbr64 || true)
[ "$endbr" -gt 0 ] || fail "no endbr64 in the binary: it was not built with -fcf-protection"
echo "endbr64 instructions (-fcf-protection): $endbr"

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
[ "$(man -w modprep)" = /usr/share/man/man1/modprep.1.gz ] || fail "man modprep does not find the page"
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
[ "$(/usr/bin/modprep --version | head -n 1)" = "modprep $version" ] ||
  fail "installed modprep --version does not say modprep $version"
[ -z "$(ls -A "$scratch/run")" ] || fail "two noes changed the working directory"
if [ "$installed_here" = yes ]; then
  dpkg -r modprep
  installed_here=no
  [ ! -e /usr/bin/modprep ] || fail "dpkg -r left /usr/bin/modprep"
  [ ! -e /usr/share/man/man1/modprep.1.gz ] || fail "dpkg -r left the manual page"
  [ ! -e /usr/share/doc/modprep ] || fail "dpkg -r left /usr/share/doc/modprep"
fi
echo "package-check: all passed"
