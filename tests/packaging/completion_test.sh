#!/usr/bin/env bash
# Sources the bash completion in a bash of its own and completes command lines with it, as bash would on Tab:
# flags before the domain only, the connection counts, the domains whose keys are in the settings folder,
# folders for the target.
#
# completion_test.sh COMPLETION_FILE
set -euo pipefail

completion=$(realpath "$1")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/config/quillmere-tunnel" "$scratch/work/my-site" "$scratch/work/other"
touch "$scratch/config/quillmere-tunnel/my-site.qil.key" "$scratch/config/quillmere-tunnel/blog.qil.key" \
  "$scratch/config/quillmere-tunnel/zone.floor" "$scratch/work/notes.txt"

cd "$scratch/work"
XDG_CONFIG_HOME=$scratch/config bash --norc --noprofile -c '
  set -u
  source "$1"
  complete -p quillmere-tunnel >/dev/null || { echo "FAIL: no completion registered for quillmere-tunnel"; exit 1; }
  status=0
  expect() {  # expected words, then the command line; the last word is the one being completed
    local expected=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _quillmere_tunnel
    local got
    got=$(printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort | tr "\n" " ")
    if [ "$got" != "$expected" ]; then
      echo "FAIL: completing \"$*\": got \"$got\", expected \"$expected\""
      status=1
    fi
  }
  expect "-connections -help -key -quiet " quillmere-tunnel -
  expect "-connections " quillmere-tunnel -co
  expect "--connections " quillmere-tunnel --co
  expect "-key " quillmere-tunnel -quiet -k
  expect "1 2 3 4 " quillmere-tunnel -connections ""
  expect "my-site notes.txt other " quillmere-tunnel -key ""
  expect "blog.qil my-site.qil " quillmere-tunnel -quiet ""
  expect "my-site.qil " quillmere-tunnel -connections 3 my
  # After the domain, flags are arguments like any other: none is offered, as the program would not read one.
  expect " " quillmere-tunnel my-site.qil -
  expect "my-site other " quillmere-tunnel my-site.qil ""
  expect " " quillmere-tunnel my-site.qil ./my-site ""
  exit $status
' completion-test "$completion"
echo "ok: the completion completes the flags, the domains with a key and the folders"
