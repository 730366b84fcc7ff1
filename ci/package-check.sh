#!/usr/bin/env bash
# Checks what a user gets: `cmake --install` into a scratch prefix, the
# manual page, the Debian package (built, checked by lintian, installed,
# run, removed), the static binary and the release archives (installed into
# a scratch home and a scratch root as INSTALL says), the RPM (checked by
# rpmlint and rpm) and the Arch package (built by makepkg from the source
# archive, as an unprivileged user). Needs cmake, g++, dpkg-dev, file, groff-base, man-db,
# lintian, devscripts (hardening-check), rpm, rpm2cpio, cpio, rpmlint, makepkg,
# pacman-package-manager, libarchive-tools (bsdtar), fakeroot, libgtest-dev
# and strace; installing and removing the Debian package, and making the
# user makepkg runs as, need root.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/release
# The page as the build fills it in (version and date on its .TH line).
page=$build/doc/modprep.1
scratch=$(mktemp -d)
installed_here=no
# The directory makepkg builds in, owned by the user it runs as.
arch_dir=

cleanup() {
  # A failure between install and removal must not leave the package behind.
  if [ "$installed_here" = yes ]; then dpkg -r modprep >/dev/null || true; fi
  rm -rf "$scratch"
  if [ -n "$arch_dir" ]; then rm -rf "$arch_dir"; fi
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
# hardened, so lintian may name none of them but hardening-no-fortify-functions,
# and that one only where lintian's own list of fortifiable functions, held
# against the binary below, finds no protected call.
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
# Fortification: the build must have the flag; then each tool is held to
# what it can see in the binary's imported symbols. hardening-check counts
# every function of the C library that has a checked twin; lintian's list
# leaves some out on purpose (memcpy, memmove, memset and their wide forms),
# so a binary whose only checked calls are among those gets lintian's tag
# while hardening-check finds protected calls, and neither is wrong.
grep -q -- '-D_FORTIFY_SOURCE=2' "$build/CMakeFiles/modprep_core.dir/flags.make" ||
  fail "the release build does not compile with -D_FORTIFY_SOURCE=2"
grep -qE " Fortify Source functions: (yes|no, only unprotected functions found!)" <<<"$checked" ||
  fail "hardening-check finds no fortifiable call to judge"
lintian_list=/usr/share/lintian/data/binaries/hardened-functions
[ -f "$lintian_list" ] || fail "lintian's list of fortifiable functions is not at $lintian_list"
imported=$(readelf --dyn-syms -W "$scratch/deb/usr/bin/modprep" |
  awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }' | sort -u)
fortifiable=$(grep -v '^#' "$lintian_list" | grep . | sort -u)
lintian_protected=$(sed -n 's/^__\(.*\)_chk$/\1/p' <<<"$imported" | sort -u | comm -12 - <(echo "$fortifiable"))
lintian_unprotected=$(comm -12 <(echo "$imported") <(echo "$fortifiable"))
# hardening-check's own verdict is read from the same imported symbols.
while read -r name; do
  grep -qx "__${name}_chk" <<<"$imported" || fail "hardening-check finds $name protected, but __${name}_chk is not imported"
done < <(sed -n 's/^[[:space:]]*protected: //p' <<<"$checked")
echo "lintian's fortifiable calls: protected: ${lintian_protected:-none}; unprotected: ${lintian_unprotected:-none}" | tr '\n' ' '
echo
if [ -n "$lintian_unprotected" ] && [ -z "$lintian_protected" ]; then
  grep -q hardening-no-fortify-functions <<<"$lintian_out" ||
    fail "lintian's list finds only unprotected calls, but lintian does not say so"
else
  ! grep -q hardening-no-fortify-functions <<<"$lintian_out" ||
    fail "lintian says hardening-no-fortify-functions, but its list finds protected calls or none"
fi
# -fcf-protection: every function begins with an endbr64. The binary cannot
# carry the IBT/SHSTK property note (which hardening-check looks for), as
# Debian's C start files (Scrt1.o, crti.o, crtn.o) lack it and the linker
# keeps the note only when every object has it.
endbr=$(objdump -d "$scratch/deb/usr/bin/modprep" | grep -c endbr64 || true)
[ "$endbr" -gt 0 ] || fail "no endbr64 in the binary: it was not built with -fcf-protection"
echo "endbr64 instructions (-fcf-protection): $endbr"

echo "== static binary (cmake --workflow --preset static)"
cmake --workflow --preset static
static=build/static/modprep
size=$(stat -c %s "$static")
echo "size: $size bytes"
[ "$size" -le 2500000 ] || fail "the static binary has $size bytes, more than 2.5 MB"
described=$(file -b "$static")
echo "file: $described"
grep -q 'statically linked' <<<"$described" || fail "file does not say statically linked: $described"
grep -q ', stripped$' <<<"$described" || fail "file does not say stripped: $described"
status=0
said=$(ldd "$static" 2>&1) || status=$?
[ "$status" -ne 0 ] && grep -q 'not a dynamic executable' <<<"$said" ||
  fail "ldd does not say \"not a dynamic executable\": $said"
segments=$(readelf -lW "$static")
! grep -qE '^ *(INTERP|DYNAMIC) ' <<<"$segments" || fail "the static binary has a loader or a dynamic section"
readelf -SW "$static" | grep -qE ' \.(symtab|comment|dynamic) ' &&
  fail "the static binary keeps a symbol table, .comment or .dynamic"
grep -qE '^ *GNU_STACK .* RW  ' <<<"$segments" || fail "the static binary's stack is not RW alone"
# Hardened as the package is, but for PIE (a static PIE has a dynamic section).
flags=build/static/CMakeFiles/modprep_core.dir/flags.make
for flag in -fstack-protector-strong -fcf-protection -D_FORTIFY_SOURCE=2; do
  grep -q -- " $flag" "$flags" || fail "the static build does not compile with $flag"
done
grep -q -- ' -static ' build/static/CMakeFiles/modprep.dir/link.txt || fail "modprep is not linked with -static"
endbr=$(objdump -d "$static" | grep -c endbr64 || true)
[ "$endbr" -gt 0 ] || fail "no endbr64 in the static binary: it was not built with -fcf-protection"
# A protected function loads the stack guard from the thread's block.
canary=$(objdump -d "$static" | grep -c '%fs:0x28' || true)
[ "$canary" -gt 0 ] || fail "no function of the static binary reads the stack guard"
echo "endbr64 instructions: $endbr; reads of the stack guard: $canary"
# RELRO: the C library makes the segment read-only before main. Seen in the
# mappings of a run that waits for its first answer.
read -r relro_start relro_size < <(awk '$1 == "GNU_RELRO" {print $3, $6}' <<<"$segments")
[ -n "$relro_start" ] || fail "the static binary has no GNU_RELRO segment"
relro_page=$(( relro_start & ~0xfff ))
mkdir "$scratch/static-run"
mkfifo "$scratch/answers" "$scratch/questions"
(cd "$scratch/static-run" && exec "$OLDPWD/$static" <"$scratch/answers" >"$scratch/questions") &
static_pid=$!
exec 3>"$scratch/answers" 4<"$scratch/questions"
IFS= read -r first_line <&4
[ "$first_line" = "Do you want to lowercase everything?" ] || fail "the static binary asks: $first_line"
relro_perms=
while read -r range perms _; do
  if (( 16#${range%-*} <= relro_page && relro_page < 16#${range#*-} )); then relro_perms=$perms; fi
done </proc/$static_pid/maps
printf 'n\nn\n' >&3
exec 3>&-
cat <&4 >/dev/null
exec 4<&-
wait "$static_pid" || fail "the static binary's run of two noes failed"
[ "$relro_perms" = r--p ] || fail "the RELRO page of the static binary is mapped $relro_perms, not r--p"
echo "RELRO page $(printf '%#x' "$relro_page"): $relro_perms"
[ "$("$static" --version | head -n 1)" = "modprep $version" ] || fail "static modprep --version is not modprep $version"

echo "== release archives: SHA256SUMS, the binary's archive, the source"
archive=modprep-$version-linux-$(uname -m)
source_archive=modprep-$version.tar.gz
(cd build/static && sha256sum --check --strict SHA256SUMS) || fail "SHA256SUMS does not match the archives"
[ "$(awk '{print $2}' build/static/SHA256SUMS | sort)" = \
  "$(printf '%s\n' "$archive.tar.gz" "$source_archive" | sort)" ] ||
  fail "SHA256SUMS names other files: $(cat build/static/SHA256SUMS)"
ls -l build/static/"$archive".tar.gz build/static/"$source_archive"
# Every entry with its mode: the top of an installed prefix, and what a user
# reads first.
listing=$(tar -tvzf "build/static/$archive.tar.gz" | awk '{print $1, $6}' | sort -k2)
expected_listing=$(sort -k2 <<EOT
drwxr-xr-x $archive/bin/
-rwxr-xr-x $archive/bin/modprep
drwxr-xr-x $archive/share/
drwxr-xr-x $archive/share/doc/
drwxr-xr-x $archive/share/doc/modprep/
-rw-r--r-- $archive/share/doc/modprep/changelog.gz
-rw-r--r-- $archive/share/doc/modprep/copyright
drwxr-xr-x $archive/share/man/
drwxr-xr-x $archive/share/man/man1/
-rw-r--r-- $archive/share/man/man1/modprep.1.gz
-rw-r--r-- $archive/INSTALL
-rw-r--r-- $archive/LICENSE
-rw-r--r-- $archive/README.md
EOT
)
[ "$listing" = "$expected_listing" ] || fail "the binary's archive holds:
$listing"
mkdir "$scratch/archive"
tar -xzf "build/static/$archive.tar.gz" -C "$scratch/archive"
unpacked=$scratch/archive/$archive
cmp "$static" "$unpacked/bin/modprep" || fail "the archive's binary is not the one the tests ran"
cmp README.md "$unpacked/README.md" && cmp LICENSE "$unpacked/LICENSE" || fail "README.md or LICENSE differs"
gzip -9n -c "$page" | cmp - "$unpacked/share/man/man1/modprep.1.gz" || fail "the archive's page is not the built page"
cmp "$prefix/share/doc/modprep/copyright" "$unpacked/share/doc/modprep/copyright" ||
  fail "the archive's copyright file is not the installed one"
# INSTALL, followed to the letter by an ordinary user with a home of their
# own: its first block of commands, run in the directory that holds the
# download, then modprep and its page found through PATH alone.
grep -q "modprep $version" "$unpacked/INSTALL" && grep -q '~/\.local/bin' "$unpacked/INSTALL" ||
  fail "INSTALL does not name the version and ~/.local/bin"
install_commands=$(awk '/^    / {print substr($0, 5); found = 1; next} found {exit}' "$unpacked/INSTALL")
echo "INSTALL's commands:"
echo "$install_commands"
user_home=$(mktemp -d)
arch_dir=$user_home  # removed on exit with the rest
cp "build/static/$archive.tar.gz" "$user_home/"
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  # The user the tests and makepkg run as.
  ci_user=modprep-ci
  id -u "$ci_user" >/dev/null 2>&1 || useradd --create-home --shell /bin/sh "$ci_user"
  chown -R "$ci_user:" "$user_home"
  as_user=(runuser -u "$ci_user" --)
fi
"${as_user[@]}" env -i HOME="$user_home" PATH=/usr/bin:/bin sh -euc "cd \"\$HOME\" && $install_commands" ||
  fail "INSTALL's commands failed"
installed=$("${as_user[@]}" env -i HOME="$user_home" PATH="$user_home/.local/bin:/usr/bin:/bin" \
              sh -c 'command -v modprep && modprep --version | head -n 1')
[ "$installed" = "$user_home/.local/bin/modprep
modprep $version" ] || fail "after INSTALL, PATH finds: $installed"
found=$("${as_user[@]}" env -i HOME="$user_home" PATH="$user_home/.local/bin:/usr/bin:/bin" man -w modprep) ||
  fail "after INSTALL, man -w modprep finds nothing"
[ "$found" = "$user_home/.local/share/man/man1/modprep.1.gz" ] || fail "after INSTALL, man -w modprep gives $found"
rm -rf "$user_home"
arch_dir=
# INSTALL's block for every user, run into a fresh scratch root instead of
# /usr/local and without sudo: it must make the directories it copies into,
# which a fresh system may lack (share/man/man1).
system_root=$(mktemp -d)
system_commands=$(awk '/^For every user/ {found = 1} found && /^    / {print substr($0, 5); block = 1; next}
                       block {exit}' "$unpacked/INSTALL")
[ -n "$system_commands" ] || fail "INSTALL has no block for every user"
system_commands=$(sed -e 's/^sudo //' -e "s|/usr/local/|$system_root/usr/local/|g" <<<"$system_commands")
(cd "$unpacked" && sh -euc "$system_commands") || { rm -rf "$system_root"; fail "INSTALL's block for every user failed"; }
cmp "$static" "$system_root/usr/local/bin/modprep" &&
  cmp "$unpacked/share/man/man1/modprep.1.gz" "$system_root/usr/local/share/man/man1/modprep.1.gz" ||
  { rm -rf "$system_root"; fail "INSTALL's block for every user did not install the binary and its page"; }
rm -rf "$system_root"
# The source archive is the tracked source, no more (no build, no git files).
source_files=$(tar -tzf "build/static/$source_archive" | grep -v '/$' | sed "s|^modprep-$version/||" | sort)
if git rev-parse --git-dir >/dev/null 2>&1; then
  diff <(git ls-files | sort) <(echo "$source_files") ||
    fail "the source archive differs from the tracked files (< tracked only, > archive only)"
fi
# The PKGBUILD beside the archives is the tracked one with the source's sum.
source_sum=$(awk -v f="$source_archive" '$2 == f {print $1}' build/static/SHA256SUMS)
diff <(sed "s/^sha256sums=('SKIP')\$/sha256sums=('$source_sum')/" packaging/arch/PKGBUILD) build/static/PKGBUILD ||
  fail "build/static/PKGBUILD is not packaging/arch/PKGBUILD with the source archive's sum"

echo "== RPM"
rm -f "$build"/modprep-*.rpm
(umask 077 && cd "$build" && cpack -G RPM)
rpms=("$build"/modprep-*.rpm)
[ "${#rpms[@]}" -eq 1 ] && [ -f "${rpms[0]}" ] || fail "expected one RPM, got: ${rpms[*]}"
rpm=${rpms[0]}
ls -l "$rpm"
rpm -qpi "$rpm"
fields=$(rpm -qp --qf '%{NAME} %{VERSION} %{RELEASE} %{ARCH} %{LICENSE}' "$rpm")
[ "$fields" = "modprep $version 1 $(uname -m) MIT" ] || fail "the RPM is $fields"
# Each file with its marks: d a doc, l a licence, a (the build-id links) a
# file rpmbuild adds to name the binary by its build id.
files=$(rpm -qp --qf '[%{FILEFLAGS:fflags} %{FILEMODES:perms} %{FILENAMES}\n]' "$rpm" |
          sed -E 's|^(a [^ ]+ /usr/lib/\.build-id/)[0-9a-f]{2}(/[0-9a-f]+)?$|\1XX\2|; s|/XX/[0-9a-f]+$|/XX/ID|')
echo "$files"
expected_files=" -rwxr-xr-x /usr/bin/modprep
a drwxr-xr-x /usr/lib/.build-id
a drwxr-xr-x /usr/lib/.build-id/XX
a lrwxrwxrwx /usr/lib/.build-id/XX/ID
 drwxr-xr-x /usr/share/doc/modprep
d -rw-r--r-- /usr/share/doc/modprep/changelog.gz
dl -rw-r--r-- /usr/share/doc/modprep/copyright
d -rw-r--r-- /usr/share/man/man1/modprep.1.gz"
[ "$files" = "$expected_files" ] || fail "rpm -qpl: the RPM's files are not those above"
[ "$(rpm -qpl "$rpm" | grep -c .)" -eq 8 ] || fail "rpm -qpl lists other files: $(rpm -qpl "$rpm")"
# Requirements: only the C and C++ run-time libraries and the YAML library,
# found by rpmbuild in the binary, and rpm's own features. The versions named are those of the
# libraries on the Debian machine that built it (glibc 2.34 and GCC 12's
# libstdc++ at most, which Fedora 36 and later have).
requires=$(rpm -qpR "$rpm")
echo "$requires"
allowed='lib(c|m|gcc_s|stdc\+\+|yaml-0)\.so\.[0-9]+\(([A-Z_]+[0-9.]*)?\)\(64bit\)'
allowed+='|rtld\(GNU_HASH\)|rpmlib\([A-Za-z]+\) <= [0-9.-]+'
unexpected=$(grep -vE "^($allowed)\$" <<<"$requires" || true)
[ -z "$unexpected" ] || fail "rpm -qpR: the RPM requires $unexpected"
for lib in 'libc.so.6()(64bit)' 'libstdc++.so.6()(64bit)'; do
  grep -qxF "$lib" <<<"$requires" || fail "rpm -qpR: the RPM does not require $lib"
done
# rpm ends each entry with an empty line.
diff <(rpm -qp --changelog "$rpm") <(cat "$build/doc/rpm-changelog"; echo) ||
  fail "the RPM's changelog is not CHANGELOG's"
rpm -qp --changelog "$rpm" | head -n 1 | grep -q " - $version-1\$" ||
  fail "the RPM's changelog does not begin with $version-1"
mkdir "$scratch/rpm"
(cd "$scratch/rpm" && rpm2cpio "$OLDPWD/$rpm" | cpio -idm --quiet)
cmp "$scratch/deb/usr/bin/modprep" "$scratch/rpm/usr/bin/modprep" || fail "the RPM's binary is not the Debian package's"
# rpmlint with the settings of the systems the RPM is for
# (packaging/rpm/rpmlint.toml). Any error or warning fails but this one,
# which only reflects Debian's rpmlint:
#   no-manual-page-for-binary modprep: rpmlint 2.4.0 (Debian 12's) records
#     the section of each page it finds ("1") instead of its name, so that
#     every binary lacks its page; the page is in the package (above).
rpmlint_out=$(rpmlint -c packaging/rpm/rpmlint.toml "$rpm") || fail "rpmlint fails: $rpmlint_out"
echo "$rpmlint_out"
lint=$(grep -E '^modprep[^ ]*: [EW]: ' <<<"$rpmlint_out" |
         grep -vxF 'modprep.x86_64: W: no-manual-page-for-binary modprep' || true)
[ -z "$lint" ] || fail "rpmlint reports: $lint"
grep -qE '^ ?1 packages and 0 specfiles checked; 0 errors, [01] warnings' <<<"$rpmlint_out" ||
  fail "rpmlint's count is not 0 errors and at most the warning above"

echo "== Arch package (makepkg, from the source archive)"
# makepkg refuses root: as root it runs as the ordinary user above. It
# builds the PKGBUILD beside the archives (with the source's sum) in a
# directory of that user's, and runs the suite in check(). On Debian there
# is no pacman database: --nodeps leaves out the check of the dependencies
# (which are not Debian's packages), and .BUILDINFO cannot list the
# installed packages (makepkg says "failed to initialize alpm library" and
# goes on). The flags are those of Arch's own makepkg.conf, which Debian's
# lacks.
arch_dir=$("${as_user[@]}" mktemp -d)
cp build/static/PKGBUILD "build/static/$source_archive" "$arch_dir/"
{
  cat /etc/makepkg.conf
  cat <<'EOT'
CFLAGS="-march=x86-64 -mtune=generic -O2 -pipe -fno-plt -fexceptions -Wp,-D_FORTIFY_SOURCE=2 -Wformat -Werror=format-security -fstack-clash-protection -fcf-protection"
CXXFLAGS="$CFLAGS -Wp,-D_GLIBCXX_ASSERTIONS"
LDFLAGS="-Wl,-O1,--sort-common,--as-needed,-z,relro,-z,now"
MAKEFLAGS="-j4"
PACKAGER="modprep maintainers <maintainers@users.noreply.c-seed-e1ac8d35.example>"
EOT
} >"$arch_dir/makepkg.conf"
if [ "${#as_user[@]}" -gt 0 ]; then chown -R "$ci_user:" "$arch_dir"; fi
arch_home=$(getent passwd "$("${as_user[@]}" id -un)" | cut -d: -f6)
"${as_user[@]}" env -i HOME="$arch_home" PATH=/usr/bin:/bin \
  sh -c 'cd "$1" && makepkg --config makepkg.conf --nodeps' sh "$arch_dir" >"$scratch/makepkg.log" 2>&1 ||
  fail "makepkg failed: $(tail -n 40 "$scratch/makepkg.log")"
grep -E '^(==>|  ->)|tests passed' "$scratch/makepkg.log"
pkgs=("$arch_dir"/modprep-"$version"-1-*.pkg.tar.*)
[ "${#pkgs[@]}" -eq 1 ] && [ -f "${pkgs[0]}" ] || fail "expected one Arch package, got: ${pkgs[*]}"
pkg=${pkgs[0]}
ls -l "$pkg"
pacman -Qip "$pkg"
info=$(pacman -Qip "$pkg")
for field in "Name *: modprep" "Version *: $version-1" "Licenses *: MIT" "Architecture *: $(uname -m)" \
             "Depends On *: gcc-libs  glibc  libyaml" "Packager *: $(dpkg-parsechangelog -l CHANGELOG -S Maintainer)"; do
  grep -qE "^$field *\$" <<<"$info" || fail "pacman -Qip: no \"$field\""
done
pkg_files=$(pacman -Qlp "$pkg" | awk '{print $2}')
expected_pkg_files="/usr/
/usr/bin/
/usr/bin/modprep
/usr/share/
/usr/share/doc/
/usr/share/doc/modprep/
/usr/share/doc/modprep/changelog.gz
/usr/share/doc/modprep/copyright
/usr/share/licenses/
/usr/share/licenses/modprep/
/usr/share/licenses/modprep/LICENSE
/usr/share/man/
/usr/share/man/man1/
/usr/share/man/man1/modprep.1.gz"
[ "$pkg_files" = "$expected_pkg_files" ] || fail "pacman -Qlp: the Arch package holds:
$pkg_files"
mkdir "$scratch/pkg"
bsdtar -xf "$pkg" -C "$scratch/pkg"
cmp LICENSE "$scratch/pkg/usr/share/licenses/modprep/LICENSE" || fail "the Arch package's LICENSE differs"
gzip -9n -c "$page" | cmp - "$scratch/pkg/usr/share/man/man1/modprep.1.gz" ||
  fail "the Arch package's page is not the built page"
[ "$("$scratch/pkg/usr/bin/modprep" --version | head -n 1)" = "modprep $version" ] ||
  fail "the Arch package's modprep --version is not modprep $version"
rm -rf "$arch_dir"
arch_dir=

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
