# Helpers shared by the throwaway-server scripts (scripts/prosody-fixture,
# scripts/ejabberd-fixture). Sourced, never run; every function is plain bash.

# Single-quoted for the shell, so any folder name survives eval and our parsers.
quote() { local s=${1//\'/\'\\\'\'}; printf "'%s'" "$s"; }

# A daemon's parent is init, which may reap late: a zombie counts as gone.
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ "${stat%% *}" != Z ]]
}

# Whether the live process PID was started with MARKER somewhere in its command line (so a
# recycled pid is never taken for our server).
started_with() {
  alive "$1" && tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null | grep -qF -- "$2"
}

# SIGTERM, then SIGKILL when the process is still there after GRACE tenths of a second
# (default 30).
kill_pid() {
  local pid=$1 grace=${2:-30} i
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < grace * 2; i++)); do
    alive "$pid" || return 0
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 40; i++)); do
    alive "$pid" || return 0
    sleep 0.05
  done
}

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Runs a command with only stdin, stdout and stderr: a daemon must not keep a caller's pipe
# (a test runner waiting for end-of-file, a build tool's job server) open.
without_inherited_fds() {
  local fd
  for fd in /proc/self/fd/*; do
    fd=${fd##*/}
    ((fd > 2)) && eval "exec $fd>&-" 2>/dev/null
  done
  exec "$@"
}

# N distinct loopback ports the kernel just reported free, never the standard XMPP ones, into
# the array picked_ports.
pick_ports() {
  local count=$1 p
  read -r -a picked_ports < <(/usr/bin/python3 - "$count" <<'EOF'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
for s in socks:
    s.close()
EOF
)
  ((${#picked_ports[@]} == count)) || return 1
  for p in "${picked_ports[@]}"; do
    [[ "$p" =~ ^[0-9]+$ && "$p" != 5222 && "$p" != 5269 ]] || return 1
  done
}

# Stops the watcher in watcher_pid when it is ours: its name is NAME and it watches MARKER.
stop_watcher() {
  local name=$1 marker=$2
  if [[ -n "${watcher_pid:-}" ]] && started_with "$watcher_pid" "$name " &&
    tr '\0' ' ' <"/proc/$watcher_pid/cmdline" 2>/dev/null | grep -qF -- "$marker"; then
    kill -TERM "$watcher_pid" 2>/dev/null || true
  fi
  watcher_pid=""
}

# Watches the test runner ($XMPP_WATCH_PID) and a deadline ($XMPP_MAX_LIFETIME seconds) and
# stops the server SERVER_PID (started with MARKER in its command line) when either ends.
# Detached, with no inherited descriptors, so a caller reading our output sees end-of-file at
# once. Sets watcher_pid ("" when there is nothing to watch).
start_watcher() {
  local name=$1 server_pid=$2 marker=$3 watch=${XMPP_WATCH_PID:-} lifetime=${XMPP_MAX_LIFETIME:-}
  watcher_pid=""
  [[ -z "$watch" && -z "$lifetime" ]] && return 0
  [[ -z "$watch" || "$watch" =~ ^[0-9]+$ ]] || die "XMPP_WATCH_PID must be a process id"
  [[ -z "$lifetime" || "$lifetime" =~ ^[0-9]+$ ]] || die "XMPP_MAX_LIFETIME must be seconds"
  # shellcheck disable=SC2016
  (without_inherited_fds setsid bash -c '
    server_pid=$1 watch=$2 lifetime=$3 marker=$4
    . "$5"
    ours() { started_with "$server_pid" "$marker"; }
    start=$SECONDS
    while ours; do
      if [[ -n "$watch" ]] && ! alive "$watch"; then break; fi
      if [[ -n "$lifetime" ]] && (( SECONDS - start >= lifetime )); then break; fi
      sleep 0.2
    done
    ours || exit 0
    kill -TERM "$server_pid" 2>/dev/null
    for i in $(seq 60); do ours || exit 0; sleep 0.05; done
    kill -KILL "$server_pid" 2>/dev/null
  ' "$name" "$server_pid" "$watch" "$lifetime" "$marker" "${BASH_SOURCE[0]}") \
    </dev/null >/dev/null 2>&1 &
  watcher_pid=$!
}
