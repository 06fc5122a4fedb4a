#!/usr/bin/env bash
# Builds the Debian package from an already built tree and checks it with the real tools: its control fields,
# its files (dpkg -x), the packaged program, the manual page (man --warnings) and the user unit
# (systemd-analyze verify). Then a `cmake --install` to another prefix, whose unit must name that prefix.
#
# deb_test.sh CPACK CMAKE BUILD_DIR SOURCE_DIR
set -euo pipefail

cpack=$1
cmake=$2
build=$3
source=$4

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The package, into the scratch folder rather than the build folder.
if ! (cd "$scratch" && "$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out") >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  fail "cpack failed"
fi
debs=("$scratch"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, found: ${debs[*]}"
deb=${debs[0]}

root=$scratch/root
dpkg -x "$deb" "$root"

# Exactly the program, its manual page, the unit, the shell completion and the documentation folder: no
# development tools, no tests.
expected="./usr/bin/quillmere-tunnel
./usr/lib/systemd/user/quillmere-tunnel@.service
./usr/share/bash-completion/completions/quillmere-tunnel
./usr/share/doc/quillmere-tunnel/changelog.gz
./usr/share/doc/quillmere-tunnel/copyright
./usr/share/man/man1/quillmere-tunnel.1.gz"
files=$(cd "$root" && find . ! -type d | LC_ALL=C sort)
[ "$files" = "$expected" ] || fail "package files differ; got:
$files"
program=$root/usr/bin/quillmere-tunnel
[ "$(stat -c %a "$program")" = 755 ] || fail "program mode is $(stat -c %a "$program")"

# The packaged program starts: usage on the standard error, 2 without arguments, 0 for -h.
set +e
"$program" >/dev/null 2>"$scratch/usage"
status=$?
"$program" -h >/dev/null 2>/dev/null
help_status=$?
set -e
[ $status -eq 2 ] || fail "no arguments: exit $status, expected 2"
[ $help_status -eq 0 ] || fail "-h: exit $help_status, expected 0"
version=$(sed -n 's/^Quillmere Tunnel \([0-9.]*\) .*/\1/p' "$scratch/usage")
[ -n "$version" ] || fail "no version in the usage: $(cat "$scratch/usage")"

# The documentation folder: the copyright file as the source has it, a changelog whose newest entry is this
# version, and the completion as the source has it (tests/packaging/completion_test.sh tries that one).
doc=$root/usr/share/doc/quillmere-tunnel
cmp -s "$doc/copyright" "$source/packaging/copyright" || fail "the packaged copyright file differs from packaging/copyright"
grep -q '^Files: \*$' "$doc/copyright" || fail "the copyright file has no Files stanza"
head -1 <(gzip -dc "$doc/changelog.gz") | grep -q "^quillmere-tunnel ($version) " ||
  fail "the changelog's newest entry is not $version: $(gzip -dc "$doc/changelog.gz" | head -1)"
cmp -s "$root/usr/share/bash-completion/completions/quillmere-tunnel" "$source/packaging/quillmere-tunnel.bash-completion" ||
  fail "the packaged completion differs from packaging/quillmere-tunnel.bash-completion"

# Control fields. The version is the one the program reports.
arch=$(dpkg --print-architecture)
dpkg-deb -f "$deb" >"$scratch/control"
field() { awk -v name="$1" 'index($0, name ": ") == 1 { print substr($0, length(name) + 3); exit }' "$scratch/control"; }
[ "$(field Package)" = quillmere-tunnel ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), the program says $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(basename "$deb")" = "quillmere-tunnel_${version}_${arch}.deb" ] || fail "file name $(basename "$deb")"
for name in Maintainer Section Homepage Description; do
  [ -n "$(field $name)" ] || fail "no $name field"
done

# Depends names the package of every library the program links directly, with a version only the
# libraries' shlibs/symbols files give.
depends=$(field Depends)
depend_names=$(tr ',|' '\n\n' <<<"$depends" | sed 's/^ *//; s/[ (].*//')
needed=$(LC_ALL=C readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ -n "$needed" ] || fail "no NEEDED entries in the program"
resolved=$(ldd "$program")
declare -A candidates
for soname in $needed; do
  path=$(awk -v so="$soname" '$1 == so && $2 == "=>" { print $3 }' <<<"$resolved")
  [ -n "$path" ] || fail "ldd does not resolve $soname"
  # With merged /usr a library has two names; dpkg knows the one its package shipped.
  candidates[$soname]="$path $(realpath "$path") ${path#/usr} /usr$path"
done
# One dpkg -S for every name: each call reads the whole package database.
owners=$(dpkg -S ${candidates[@]} 2>/dev/null || true)
for soname in $needed; do
  owner=""
  for candidate in ${candidates[$soname]}; do
    owner=$(awk -v path="$candidate" '$NF == path { sub(/:.*/, "", $1); print $1; exit }' <<<"$owners")
    [ -n "$owner" ] && break
  done
  [ -n "$owner" ] || fail "no package owns the $soname the program links"
  grep -qxF "$owner" <<<"$depend_names" || fail "Depends lacks $owner (for $soname): $depends"
done
for package in libcurl4 libnghttp2-14 libssl3; do
  grep -Eq "(^|, )$package \(>= [^)]+\)" <<<"$depends" || fail "Depends lacks a computed $package: $depends"
done

# The manual page renders without warnings and documents every flag and environment variable.
manual=$root/usr/share/man/man1/quillmere-tunnel.1.gz
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=120 man --warnings -l "$manual" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man warns: $warnings"
LC_ALL=C.UTF-8 MANWIDTH=120 man -l "$manual" 2>/dev/null >"$scratch/manual.txt"
for flag in $(sed -n 's/^  -\([a-z]*\).*/\1/p' "$scratch/usage"); do
  grep -Eq "^ +-$flag( |$)" "$scratch/manual.txt" || fail "the manual page lacks the flag -$flag"
done
for variable in $(grep -rhoE '"QIL_TUNNEL_[A-Z_]+"' "$source/src" | tr -d '"' | sort -u); do
  grep -q "^ *$variable\$" "$scratch/manual.txt" || fail "the manual page lacks $variable"
done
grep -q "^Quillmere Tunnel $version " "$scratch/manual.txt" || fail "the manual page's footer does not name version $version"
grep -q 'systemctl --user enable --now quillmere-tunnel@my-site.qil$' "$scratch/manual.txt" ||
  fail "the manual page lacks the unit's systemctl line"

# The unit runs the packaged program. systemd-analyze verify wants ExecStart's program to exist, and in
# --user mode cannot take --root, so a copy whose ExecStart points into the extracted root is verified.
# A private runtime folder and home stand in for a user session, which CI does not have; MANPATH lets
# verify find Documentation=man:quillmere-tunnel(1) in the package.
unit=$root/usr/lib/systemd/user/quillmere-tunnel@.service
grep -q '^ExecStart=/usr/bin/quillmere-tunnel ' "$unit" || fail "ExecStart: $(grep ExecStart= "$unit")"
# The stop time-out is above the longest stop that the unit's comment works out.
stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s$/\1/p' "$unit")
longest=$(sed -n 's/^#.*= *\([0-9][0-9]*\) s$/\1/p' "$unit" | sort -n | tail -1)
[ -n "$stop" ] && [ -n "$longest" ] && [ "$stop" -gt "$longest" ] ||
  fail "TimeoutStopSec=${stop:-?}s is not above the longest stop the unit works out (${longest:-?} s)"
mkdir -p "$scratch/units" "$scratch/home" "$scratch/run"
chmod 700 "$scratch/run"
sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$scratch/units/quillmere-tunnel@.service"
if ! report=$(HOME=$scratch/home XDG_CONFIG_HOME=$scratch/home/.config XDG_RUNTIME_DIR=$scratch/run \
  MANPATH=$root/usr/share/man systemd-analyze --user verify "$scratch/units/quillmere-tunnel@my-site.qil.service" 2>&1) ||
  [ -n "$report" ]; then
  fail "systemd-analyze verify: $report"
fi

# Another prefix: the unit must name the program where that install put it.
prefix=$scratch/prefix
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
[ -x "$prefix/bin/quillmere-tunnel" ] || fail "cmake --install put no program in $prefix/bin"
grep -q "^ExecStart=$prefix/bin/quillmere-tunnel " "$prefix/lib/systemd/user/quillmere-tunnel@.service" ||
  fail "the installed unit does not run $prefix/bin/quillmere-tunnel"
[ -f "$prefix/share/bash-completion/completions/quillmere-tunnel" ] || fail "cmake --install put no bash completion"
[ -f "$prefix/share/doc/quillmere-tunnel/copyright" ] || fail "cmake --install put no copyright file"
[ -z "$(find "$prefix/bin" -type f ! -name quillmere-tunnel)" ] || fail "cmake --install put tools in bin: $(ls "$prefix/bin")"

echo "ok: $(basename "$deb"), Depends: $depends"
