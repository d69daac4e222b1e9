#!/usr/bin/env bash
# The connector on this computer without the Nuvra cloud: a local central
# (nuvra-devcentral) with the phone simulator page, the OpenCode stand-in as
# "opencode" with a few conversations in the shared project, and the
# connector built for that central, all in build-demo/.
#
#   scripts/demo.sh              the connector in this terminal (you answer
#                                its questions); pair it in the simulator page;
#                                after a revoke in the page the central and
#                                the page stay up, and Enter pairs again
#   scripts/demo.sh --home DIR   the same with DIR as the demo HOME (default
#                                build-demo/demo/home, kept between runs)
#   scripts/demo.sh --auto       the same without a person, in a fresh HOME
#                                (build-demo/demo/auto-home): answers the
#                                questions, pairs, runs jobs through the app
#                                API, revokes; status 0 only when every step
#                                gave the expected answer
#
# Ctrl+C (or SIGTERM, SIGHUP) ends everything this script started.
#
# The central's origin is compiled into the connector, so the central's
# HTTPS port is fixed when build-demo/ is configured: the port that worked
# last time is kept in build-demo/demo/ports and tried first (8443 the first
# time); when it is taken the central takes a free one and build-demo/ is
# configured and built again for it. The CA file lives in the central's data
# folder, whose path never changes; the central makes it on its first start,
# before the connector is configured for it.
set -euo pipefail

top="$(cd "$(dirname "$0")/.." && pwd)"
build="$top/build-demo"
data="$build/demo"

usage() {
  echo "uso: scripts/demo.sh [--auto | --home PASTA]" >&2
  exit 2
}
auto=0
home=""
while [ $# -gt 0 ]; do
  case "$1" in
    --auto) auto=1 ;;
    --home)
      [ $# -ge 2 ] || usage
      home=$2
      shift
      ;;
    --home=*) home=${1#--home=} ;;
    -h | --help)
      sed -n '2,/^$/s/^# \{0,1\}//p' "$0"
      exit 0
      ;;
    *) usage ;;
  esac
  shift
done
[ "$auto" = 1 ] && [ -n "$home" ] && usage

say() { printf 'demo: %s\n' "$*"; }
die() {
  printf 'demo: %s\n' "$*" >&2
  exit 1
}

# The system's interpreter: a version manager's shim earlier on the PATH is
# slow to start and lacks Debian's packages.
py=/usr/bin/python3
[ -x "$py" ] || py=python3

# --- Everything this script starts, and how it ends ----------------------

run_dir=""
fg_pid=""  # the connector (by hand) or the driver (--auto)

# Every process below this script, as "pid:start" words (start: the
# kernel's start time of the process, so that an id that was freed and
# taken again by another program is never mistaken for ours), read from
# /proc. The connector puts the OpenCode it starts and its agent host in
# process groups of their own, so only the tree finds all of them.
descendants() {
  local -A kids=()
  local f line pid
  for f in /proc/[0-9]*/stat; do
    { read -r line <"$f"; } 2>/dev/null || continue
    pid=${f#/proc/}
    pid=${pid%/stat}
    # After the command's "(name) ": state ppid ... starttime (field 22).
    # shellcheck disable=SC2086  # the fields, split on purpose
    set -- ${line##*) }
    [ $# -ge 20 ] && kids[$2]+=" $pid:${20}"
  done
  local queue=("$$") out=() entry
  while [ ${#queue[@]} -gt 0 ]; do
    for entry in ${kids[${queue[0]}]:-}; do
      out+=("$entry")
      queue+=("${entry%%:*}")
    done
    queue=("${queue[@]:1}")
  done
  echo "${out[@]}"
}

# Whether "pid:start" is still that same process.
alive() {
  local pid=${1%%:*} start=${1#*:} line
  { read -r line <"/proc/$pid/stat"; } 2>/dev/null || return 1
  # shellcheck disable=SC2086
  set -- ${line##*) }
  [ "$1" != Z ] && [ "${20}" = "$start" ]
}

# The "pid:start" word of one child, or nothing when it is gone.
entry_of() {
  local pid=$1 entry
  for entry in $(descendants); do
    [ "${entry%%:*}" = "$pid" ] && echo "$entry" && return 0
  done
  return 0
}

# Sends sig to each process of the list that is still the same process.
signal_all() {
  local sig=$1 entry
  shift
  for entry in "$@"; do
    alive "$entry" && kill "-$sig" "${entry%%:*}" 2>/dev/null
  done
  return 0
}

# Waits up to $1 tenths of a second for every process of the list to end.
wait_all() {
  local tenths=$1 i entry left
  shift
  for ((i = 0; i < tenths; i++)); do
    left=0
    for entry in "$@"; do
      if alive "$entry"; then
        left=1
        break
      fi
    done
    [ "$left" = 0 ] && return 0
    sleep 0.1
  done
  return 1
}

# Stops one child: SIGTERM, SIGKILL after 10 s.
stop_process() {
  local -a one
  [ -n "$1" ] || return 0
  read -r -a one <<<"$(entry_of "$1")"
  signal_all TERM "${one[@]}"
  wait_all 100 "${one[@]}" || signal_all KILL "${one[@]}"
  wait "$1" 2>/dev/null
  return 0
}

# shellcheck disable=SC2317  # run by the traps
cleanup() {
  set +e
  # A second Ctrl+C must not cut the cleanup short.
  trap - EXIT
  trap ':' INT TERM HUP
  # Everything below this script now, the connector's own OpenCode and
  # agent host included: they may lose their parent below.
  local -a all fg=()
  read -r -a all <<<"$(descendants)"
  # The connector (or the driver, which gives the connector 10 s) first,
  # so that it ends its agent host and its OpenCode in order; then all
  # that is left, what it talks to included; SIGKILL after a grace.
  if [ -n "$fg_pid" ]; then
    read -r -a fg <<<"$(entry_of "$fg_pid")"
    signal_all TERM "${fg[@]}"
    wait_all 150 "${fg[@]}"
  fi
  local -a later
  read -r -a later <<<"$(descendants)"
  all+=("${later[@]}")
  signal_all TERM "${all[@]}"
  wait_all 100 "${all[@]}" || signal_all KILL "${all[@]}"
  wait 2>/dev/null
  exec 7<&- 8<&-
  [ -n "$run_dir" ] && rm -rf "$run_dir"
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM
trap 'cleanup; exit 129' HUP

# Runs a command with only the environment given as NAME=value words
# before "--". Unlike env -i, which takes them on its command line, the
# values (the stand-in's password among them) never show in ps: it drops
# every exported variable, exports the given ones and execs the command.
# Run it only in the background (&): it replaces that subshell, so the
# command is this script's own child, with the id that $! gives.
with_env() {
  for name in $(compgen -e); do unset "$name" 2>/dev/null || true; done
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    export "${1?}"
    shift
  done
  shift
  exec "$@"
}

# --- Set-up -----------------------------------------------------------------

"$top/scripts/bootstrap.sh" demo

mkdir -p "$data"
chmod 700 "$data"
# One demo at a time per build-demo/: they share the ports, the build and
# the demo HOME. The children do not inherit the lock.
exec 9>"$data/lock"
if command -v flock >/dev/null && ! flock -n 9; then
  die "outra demonstração já está rodando com $data"
fi
run_dir="$(mktemp -d "${TMPDIR:-/tmp}/nuvra-demo.XXXXXX")"

https_port=8443
app_port=8480
if [ -f "$data/ports" ]; then
  read -r kept_https kept_app <"$data/ports" || true
  [[ "${kept_https:-}" =~ ^[0-9]+$ ]] && https_port=$kept_https
  [[ "${kept_app:-}" =~ ^[0-9]+$ ]] && app_port=$kept_app
fi
ca_file="$data/central/ca.pem"

configure() {
  cmake -S "$top" -B "$build" -G Ninja -DNUVRA_BUILD_TESTS=OFF \
    -DNUVRA_BUILD_BENCH=OFF "-DNUVRA_CENTRAL_ORIGIN=https://127.0.0.1:$1" \
    "-DNUVRA_CENTRAL_CA_FILE=$ca_file" >/dev/null
}

# Starts a program in the background with its standard output on a FIFO
# opened as file descriptor $1, and waits (at most 30 s) for its first line,
# which it leaves in $line. The FIFO stays open, so that the program never
# writes into a closed pipe. Sets $started_pid; fails when the program ended
# or said nothing in time (it is then stopped). The clean-up finds every
# child from the process tree, so one that a signal catches before its
# first line is ended too.
line=""
started_pid=""
start_with_line() {
  local fd=$1 name=$2 log=$3
  shift 3
  local fifo="$run_dir/$name.out"
  eval "exec $fd<&-"
  rm -f "$fifo"
  mkfifo "$fifo"
  "$@" >"$fifo" 2>>"$log" </dev/null 9>&- &
  started_pid=$!
  eval "exec $fd<\"\$fifo\""
  line=""
  if read -r -t 30 -u "$fd" line && [ -n "$line" ]; then
    return 0
  fi
  stop_process "$started_pid"
  started_pid=""
  return 1
}

start_central() {
  start_with_line 8 central "$data/central.log" \
    "$build/nuvra-devcentral" --data "$data/central" \
    --https-port "$1" --app-port "$2"
}

say "compilando o conector para a central local em build-demo/"
configure "$https_port"
cmake --build "$build" --target nuvra-devcentral

: >"$data/central.log"
# The kept ports, then a free app port, then free ports for both.
if ! start_central "$https_port" "$app_port" &&
  ! start_central "$https_port" 0 && ! start_central 0 0; then
  tail -n 5 "$data/central.log" >&2
  die "a central local não iniciou (registro em $data/central.log)"
fi
central_line=$line
[[ "$central_line" =~ \"httpsPort\":([0-9]+) ]] || die "resposta da central: $central_line"
new_https=${BASH_REMATCH[1]}
[[ "$central_line" =~ \"page\":\"([^\"]+)\" ]] || die "resposta da central: $central_line"
# The simulator's address with the app token in its fragment: the page
# sends it on every call of the app API, which refuses calls without it.
app_url=${BASH_REMATCH[1]}
[[ "$central_line" =~ \"token\":\"([^\"]+)\" ]] || die "resposta da central: $central_line"
token_file=${BASH_REMATCH[1]}
[[ "$central_line" =~ \"appPort\":([0-9]+) ]] || die "resposta da central: $central_line"
printf '%s %s\n' "$new_https" "${BASH_REMATCH[1]}" >"$data/ports"
if [ "$new_https" != "$https_port" ]; then
  say "a porta $https_port estava ocupada; a central usa a porta $new_https e o conector é compilado de novo para ela"
  configure "$new_https"
fi
# Only what the demo runs (the agent host script comes with the connector).
cmake --build "$build" --target nuvra-connector opencode-standin

# --- The OpenCode stand-in and the demo HOME -----------------------------

if [ "$auto" = 1 ]; then
  home="$data/auto-home"
  rm -rf "$home"
elif [ -z "$home" ]; then
  home="$data/home"
fi
mkdir -p "$home" "$data/bin"
home="$(cd "$home" && pwd)"
chmod 700 "$home"
project="$home/Nuvra/Projetos"
ln -sfn "$build/opencode-standin" "$data/bin/opencode"
"$py" "$top/scripts/demo.py" seed "$project" >"$data/opencode-state.json"

# The stand-in's server and the connector share this password; the
# connector reads it from OPENCODE_PASSWORD as it would a real OpenCode's.
# It goes through environments only (see with_env), never a command line,
# which every local user can read with ps.
password="$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')"
# Only what the demo means: the demo HOME (so the connector's folders, its
# credentials and the stand-in's service record stay in build-demo/demo),
# the stand-in first on the PATH, and no desktop (questions on the terminal).
base_env=(
  "HOME=$home"
  "PATH=$data/bin:/usr/bin:/bin"
  "LANG=${LANG:-C.UTF-8}"
  "TERM=${TERM:-dumb}"
  "USER=${USER:-$(id -un)}"
  "LOGNAME=${LOGNAME:-$(id -un)}"
  "OPENCODE_PASSWORD=$password"
)

: >"$data/opencode.log"
: >"$data/opencode-requests.log"
if ! start_with_line 7 opencode "$data/opencode.log" \
  with_env "${base_env[@]}" "STANDIN_LOG=$data/opencode-requests.log" -- \
  "$build/opencode-standin" serve --hostname 127.0.0.1 --port 0 \
  --state "$data/opencode-state.json"; then
  die "o OpenCode substituto não iniciou (registro em $data/opencode.log)"
fi
opencode_url=${line##* }

# The agent host's tasks run "opencode run"; a short delay shows them
# queued and running before they are done.
connector_env=("${base_env[@]}" "STANDIN_RUN_DELAY_MS=1500")
connector=("$build/nuvra-connector" -terminal)

say "simulador do celular: $app_url"
say "central local: https://127.0.0.1:$new_https (registro em $data/central.log)"
say "OpenCode (substituto): $opencode_url, com conversas de exemplo em $project"
say "HOME da demonstração: $home"

if [ "$auto" = 1 ]; then
  # The driver runs with the connector's environment, which the connector
  # inherits from it; the app token comes from the central's data folder.
  with_env "${connector_env[@]}" -- "$py" "$top/scripts/demo.py" auto \
    --app "${app_url%%#*}" --token-file "$token_file" --project "$project" \
    -- "${connector[@]}" -nome "Demo automática" 9>&- &
  fg_pid=$!
  status=0
  wait "$fg_pid" || status=$?
  fg_pid=""
  exit "$status"
fi

# Whether the connector says that this computer was revoked (its state
# file is gone then, so a new run pairs again).
revoked() {
  local report
  report=$(with_env "${connector_env[@]}" -- "${connector[0]}" -estado \
    </dev/null 2>&1 9>&-) || true
  [[ "$report" == *"revogado em"* ]]
}

say "responda às perguntas do conector abaixo; Ctrl+C encerra tudo"
echo
while :; do
  # In the background of this script but reading this terminal: a signal
  # to the script then ends the wait at once and the trap runs.
  with_env "${connector_env[@]}" -- "${connector[@]}" <&0 9>&- &
  fg_pid=$!
  status=0
  wait "$fg_pid" || status=$?
  fg_pid=""
  # Revoked in the simulator: the central and the page stay up, and the
  # person may pair this computer again.
  if [ "$status" != 1 ] || ! revoked; then
    exit "$status"
  fi
  echo
  say "o computador foi revogado no simulador; a central e o simulador continuam em $app_url"
  say "para parear de novo, tecle Enter: o conector inicia outra vez e mostra um código novo (Ctrl+C encerra tudo)"
  read -r _ || exit "$status"
done
