#!/usr/bin/env bash
# The connector on this computer without the Nuvra cloud: a local central
# (nuvra-devcentral) with the phone simulator page, the OpenCode stand-in as
# "opencode" with a few conversations in the shared project, and the
# connector built for that central, all in build-demo/.
#
#   scripts/demo.sh              the connector in this terminal (you answer
#                                its questions); pair it in the simulator page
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
central_pid=""
standin_pid=""
fg_pid=""  # the connector (by hand) or the driver (--auto)

# Sends SIGTERM to one process this script started and waits for it, at
# most 10 s before SIGKILL. Bash reaps its children as they end, so kill -0
# fails once the process is gone. (A watchdog in a subshell could run this
# script's traps when a signal came before the subshell reset them.)
stop_process() {
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# shellcheck disable=SC2317  # run by the traps
cleanup() {
  set +e
  # A second Ctrl+C must not cut the cleanup short.
  trap - EXIT
  trap ':' INT TERM HUP
  # The connector first, so that it ends its agent host in order, then
  # what it talks to.
  stop_process "$fg_pid"
  stop_process "$standin_pid"
  stop_process "$central_pid"
  exec 7<&- 8<&-
  [ -n "$run_dir" ] && rm -rf "$run_dir"
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM
trap 'cleanup; exit 129' HUP

# --- Set-up -----------------------------------------------------------------

"$top/scripts/bootstrap.sh"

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
# or said nothing in time (it is then stopped).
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
if start_central "$https_port" "$app_port" ||
  start_central "$https_port" 0 || start_central 0 0; then
  central_pid=$started_pid
else
  tail -n 5 "$data/central.log" >&2
  die "a central local não iniciou (registro em $data/central.log)"
fi
central_line=$line
[[ "$central_line" =~ \"httpsPort\":([0-9]+) ]] || die "resposta da central: $central_line"
new_https=${BASH_REMATCH[1]}
[[ "$central_line" =~ \"app\":\"([^\"]+)\" ]] || die "resposta da central: $central_line"
app_url=${BASH_REMATCH[1]}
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
  env -i "${base_env[@]}" "STANDIN_LOG=$data/opencode-requests.log" \
  "$build/opencode-standin" serve --hostname 127.0.0.1 --port 0 \
  --state "$data/opencode-state.json"; then
  die "o OpenCode substituto não iniciou (registro em $data/opencode.log)"
fi
standin_pid=$started_pid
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
  "$py" "$top/scripts/demo.py" auto --app "$app_url" --project "$project" \
    -- env -i "${connector_env[@]}" "${connector[@]}" -nome "Demo automática" \
    9>&- &
else
  say "responda às perguntas do conector abaixo; Ctrl+C encerra tudo"
  echo
  # In the background of this script but reading this terminal: a signal
  # to the script then ends the wait at once and the trap runs.
  env -i "${connector_env[@]}" "${connector[@]}" <&0 9>&- &
fi
fg_pid=$!
status=0
wait "$fg_pid" || status=$?
fg_pid=""
exit "$status"
