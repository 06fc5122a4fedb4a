#!/usr/bin/env bash
# Runs the README's recipe for one's own folder through the stand-in, line by line as the README writes it,
# in a scratch folder that stands for a fresh clone: build/ there holds only the two built programs. The
# three terminals become background processes; the README's example ports become free ones, and the
# placeholders the values the stand-in and the program printed. The visit must bring back the folder's page.
#
# readme_recipe.sh SOURCE_DIR BUILD_DIR
set -euo pipefail

source_dir=$1
build=$2

scratch=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for log in "$scratch"/*.out "$scratch"/*.err; do
    [ -s "$log" ] && { echo "--- $(basename "$log")"; cat "$log"; } >&2
  done
  exit 1
}
wait_for_line() {  # file pattern seconds
  local tries=$(($3 * 20))
  for _ in $(seq "$tries"); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# The block after the README's marker comment, up to its closing fence; comment and empty lines dropped.
recipe=$(awk '/^<!-- tests\/packaging\/readme_recipe.sh runs/ { marked = 1; next }
              marked && /^```/ { if (inside) exit; inside = 1; next }
              inside && !/^ *#/ && NF { print }' "$source_dir/README.md")
[ -n "$recipe" ] || fail "no recipe block in README.md"

clone=$scratch/clone
mkdir -p "$clone/build/tools" "$clone/my-folder"
ln -s "$build/quillmere-tunnel" "$clone/build/quillmere-tunnel"
ln -s "$build/tools/standin" "$clone/build/tools/standin"
page="<h1>my own folder</h1>"
echo "$page" >"$clone/my-folder/index.html"
cd "$clone"
# Nothing of the user's own settings: the recipe names its scratch folder itself.
unset XDG_CONFIG_HOME QIL_TUNNEL_ZONE_URL QIL_TUNNEL_ZONE_KEYS QIL_TUNNEL_PORT

declare -A ports  # the README's example port -> the stand-in's real one
substituted() {
  local text=$1
  for example in "${!ports[@]}"; do text=${text//:$example/:${ports[$example]}}; done
  printf '%s' "$text"
}
key=""
control=""
steps=0
while IFS= read -r line; do
  steps=$((steps + 1))
  case "$line" in
    "make standin"*)
      ;;  # the programs are this build's
    "build/tools/standin "*)
      run=$line
      for flag in --list-port --visitor-port --tunnel-port; do
        if [[ $run =~ $flag\ ([0-9]+) ]]; then
          ports[${BASH_REMATCH[1]}]=$flag
          run=${run/$flag ${BASH_REMATCH[1]}/$flag 0}
        fi
      done
      eval "exec $run" >"$scratch/standin.out" 2>"$scratch/standin.err" &
      pids+=($!)
      wait_for_line "$scratch/standin.out" '^ready$' 60 || fail "the stand-in did not start"
      field() { awk -v name="$1" '$1 == name { print $2; exit }' "$scratch/standin.out"; }
      control=$(field control)
      for example in "${!ports[@]}"; do
        case ${ports[$example]} in
          --list-port) actual=${control##*:}; actual=${actual%%/*} ;;
          --visitor-port) actual=$(field visitors); actual=${actual##*:} ;;
          --tunnel-port) actual=$(field tunnel-port) ;;
        esac
        ports[$example]=$actual
      done
      [ -f build/standin/list.key ] || fail "the stand-in made no build/standin/list.key"
      ;;
    "export QIL_TUNNEL_ZONE_URL="*)
      printed=$(sed -n 's/^  \(export QIL_TUNNEL_ZONE_URL=.*\)$/\1/p' "$scratch/standin.out")
      [ -n "$printed" ] || fail "the stand-in printed no export line"
      names() { grep -oE 'QIL_TUNNEL_[A-Z_]+=' <<<"$1" | tr '\n' ' '; }
      [ "$(names "$line")" = "$(names "$printed")" ] || fail "the README's export line ($line) is not the printed one ($printed)"
      [ "$(substituted "${line%% *ZONE_KEYS*}")" = "${printed%% *ZONE_KEYS*}" ] ||
        fail "the README's list address differs from the printed one: $printed"
      eval "$printed"
      ;;
    "export "*)
      eval "$(substituted "$line")"
      ;;
    "build/quillmere-tunnel "*)
      # The list answers the program's first check late, so that the key registered below is in it already
      # (a person registering by hand waits up to 30 seconds for the next check instead; so does this test
      # when a loaded machine makes it miss the first).
      curl -fsS -X POST "$control/list?mode=slow&delay_ms=5000" >/dev/null
      eval "exec $(substituted "$line")" >"$scratch/tunnel.out" 2>"$scratch/tunnel.err" &
      pids+=($!)
      wait_for_line "$scratch/tunnel.out" '^  [A-Za-z0-9+/]\{43\}=$' 60 || fail "no key in the banner"
      key=$(sed -n 's/^  \([A-Za-z0-9+/]\{43\}=\)$/\1/p' "$scratch/tunnel.out" | head -1)
      [ -f "$XDG_CONFIG_HOME/quillmere-tunnel/my-site.qil.key" ] || fail "no key in the scratch settings folder"
      ;;
    "curl -X POST "*)
      [ -n "$key" ] || fail "registration before the program printed its key"
      command=$(substituted "$line")
      command=${command//<key>/$key}
      eval "$command" >/dev/null 2>"$scratch/register.err" || fail "registration failed: $command"
      curl -fsS -X POST "$control/list?mode=ok" >/dev/null
      wait_for_line "$scratch/tunnel.out" '^Live: ' 60 || fail "the site did not go live"
      ;;
    "curl http"*)
      command=$(substituted "$line")
      [[ $command == *".localhost:"* ]] || fail "the visit does not name the site: $line"
      got=$(eval "$command" 2>"$scratch/visit.err") || fail "the visit failed: $command"
      [ "$got" = "$page" ] || fail "the visit brought back: $got"
      ;;
    *)
      fail "a README recipe line this test does not know: $line"
      ;;
  esac
done <<<"$recipe"
[ "$steps" -ge 7 ] || fail "only $steps lines in the recipe"
grep -q '^Live: ' "$scratch/tunnel.out" || fail "the recipe never made the site live"
echo "ok: the README recipe, $steps lines"
