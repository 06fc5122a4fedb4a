#!/usr/bin/env bash
# Checks the Windows zip that scripts/windows-build made: exactly the program, README.txt and start.cmd, the
# text files with Windows' line ends, the program the one built, and SHA256SUMS beside the zip matching both.
# Skipped (77) when there is no Windows build, or its zip is older than its files.
#
# windows_zip_test.sh BUILD_WINDOWS_DIR SOURCE_DIR
set -euo pipefail

dir=$1
source=$2
zips=("$dir"/quillmere-tunnel-*-windows-x64.zip)
if [ ! -f "${zips[0]}" ]; then
  echo "no Windows zip in $dir (scripts/windows-build makes it)"
  exit 77
fi
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
[ ${#zips[@]} -eq 1 ] || fail "more than one zip: ${zips[*]}"
zip=${zips[0]}
# A zip older than what goes into it is left from an earlier build, not this one's to judge.
for input in "$source"/packaging/windows/* "$source/scripts/windows-build" "$dir/quillmere-tunnel.exe"; do
  if [ "$input" -nt "$zip" ]; then
    echo "$zip is older than $input: scripts/windows-build makes it anew"
    exit 77
  fi
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

files=$(unzip -Z1 "$zip" | LC_ALL=C sort | tr '\n' ' ')
[ "$files" = "README.txt quillmere-tunnel.exe start.cmd " ] || fail "the zip holds: $files"
unzip -q "$zip" -d "$scratch"
cmp -s "$scratch/quillmere-tunnel.exe" "$dir/quillmere-tunnel.exe" || fail "the zip's program is not the one built"
for text in README.txt start.cmd; do
  lines=$(wc -l <"$scratch/$text")
  crlf=$(grep -c $'\r$' "$scratch/$text" || true)
  [ "$lines" -gt 0 ] && [ "$lines" = "$crlf" ] || fail "$text: $crlf of $lines lines end in CR LF"
  [ "$(tr -d '\r' <"$scratch/$text")" = "$(cat "$source/packaging/windows/$text")" ] ||
    fail "$text differs from packaging/windows/$text"
done
version=$(basename "$zip" | sed -n 's/^quillmere-tunnel-\(.*\)-windows-x64\.zip$/\1/p')
head -1 "$scratch/README.txt" | grep -q "^Quillmere Tunnel $version " || fail "README.txt is not for version $version"

[ -f "$dir/SHA256SUMS" ] || fail "no SHA256SUMS beside the zip"
[ "$(awk '{ print $2 }' "$dir/SHA256SUMS" | sort | tr '\n' ' ')" = "$(basename "$zip") quillmere-tunnel.exe " ] ||
  fail "SHA256SUMS names: $(awk '{ print $2 }' "$dir/SHA256SUMS" | tr '\n' ' ')"
(cd "$dir" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match the files"
echo "ok: $(basename "$zip"): $files; SHA256SUMS matches"
