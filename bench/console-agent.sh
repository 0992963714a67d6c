# Sourced by benchmarks that need a running agent: starts wardend in console mode with its
# program data in a new temporary folder (as scripts/run-agent does), waits until it listens
# on its local socket, and stops it and removes the folder when the script exits.
#   start_console_agent NAME WARDEND_BIN   sets $data (the folder) and $sock (the socket)

start_console_agent() {
  local name=$1 wardend_bin=$2
  data=$(mktemp -d "${TMPDIR:-/tmp}/torvane-$name-bench.XXXXXX")
  agent_pid=
  trap stop_console_agent EXIT
  env -u TORVANE_IPC_SOCKET PROGRAMDATA="$data" TORVANE_SERVICE_MODE= "$wardend_bin" >"$data/wardend.out" 2>&1 &
  agent_pid=$!

  # The agent's socket under its program data; ready once it logs that it listens (at most 30 s).
  sock="$data/Torvane/agent.sock"
  for _ in $(seq 1 300); do
    grep -q "IPC listening" "$data/wardend.out" 2>/dev/null && break
    kill -0 "$agent_pid" 2>/dev/null || { echo "$name: wardend ended early:"; cat "$data/wardend.out"; exit 1; }
    sleep 0.1
  done
  [ -S "$sock" ] || { echo "$name: wardend does not listen on $sock:"; cat "$data/wardend.out"; exit 1; }
}

stop_console_agent() {
  if [ -n "${agent_pid:-}" ]; then
    kill "$agent_pid" 2>/dev/null || true
    # The agent stops within seconds on SIGTERM; past 20 s it is killed outright.
    for _ in $(seq 1 200); do kill -0 "$agent_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
  fi
  [ -n "${data:-}" ] && rm -rf "$data"
  return 0
}
