# Sourced by the bench/ scripts: hands each busy process of a run (the server under test and its peer, which take
# turns on the same cores; h2load; a helper such as nginx or the stand-in) cores of its own, so that no two of them
# share a core and the client is never the limit.
#   BENCH_CORES   the cores to hand out, in taskset's list form (default: one per physical core of those this
#                 shell may use, leaving out core 0, which takes most interrupts, when there are 4 or more)
#   BENCH_PIN=0   runs everything unpinned
#   BENCH_H2LOAD_THREADS  h2load's threads (and cores) for the loads with 4 connections (default 2)
# take_cores ROLE COUNT sets the array pin_ROLE, to put before a command (taskset execs it, so $! stays the
# command's own process id); cores_used prints the line that says which cores went where.

cores_expand() {  # a list such as 0-3,8,10-11 -> one core a line
  local part
  local -a parts
  IFS=, read -ra parts <<< "$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done
}

cores_default() {  # the cores this shell may use, the first thread of each physical core, core 0 left out
  local allowed core siblings
  allowed=$(taskset -pc $$ 2>/dev/null | sed 's/.*: *//')
  [ -n "$allowed" ] || allowed=$(cat /sys/devices/system/cpu/online)
  local -a chosen=()
  for core in $(cores_expand "$allowed"); do
    siblings=/sys/devices/system/cpu/cpu$core/topology/thread_siblings_list
    if [ -r "$siblings" ]; then
      [ "$(cores_expand "$(cat "$siblings")" | head -1)" = "$core" ] || continue
    fi
    chosen+=("$core")
  done
  if [ "${#chosen[@]}" -ge 4 ] && [ "${chosen[0]}" = 0 ]; then chosen=("${chosen[@]:1}"); fi
  echo "${chosen[@]}"
}

bench_pin=${BENCH_PIN:-1}
command -v taskset >/dev/null || bench_pin=0
read -ra bench_cores <<< "$(if [ -n "${BENCH_CORES:-}" ]; then cores_expand "$BENCH_CORES" | tr '\n' ' '; else cores_default; fi)"
[ "${#bench_cores[@]}" -gt 0 ] || bench_pin=0
h2load_threads=${BENCH_H2LOAD_THREADS:-2}
cores_next=0
cores_summary=""
cores_shared=0

take_cores() {  # role count
  local role=$1 count=$2 list="" i
  declare -g -a "pin_$role"
  local -n pin="pin_$role"
  if [ "$bench_pin" = 0 ]; then
    pin=()
    return
  fi
  for ((i = 0; i < count; i++)); do
    [ "$cores_next" -lt "${#bench_cores[@]}" ] || cores_shared=1
    list+="${list:+,}${bench_cores[cores_next % ${#bench_cores[@]}]}"
    cores_next=$((cores_next + 1))
  done
  pin=(taskset -c "$list")
  cores_summary+="${cores_summary:+, }$role $list"
}

cores_used() {  # script name -> the line for its output
  if [ "$bench_pin" = 0 ]; then
    echo "$1: cores: not pinned"
  elif [ "$cores_shared" = 1 ]; then
    echo "$1: cores: $cores_summary (too few cores: some are shared)"
  else
    echo "$1: cores: $cores_summary"
  fi
}
