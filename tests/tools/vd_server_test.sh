#!/usr/bin/env bash
# The generic server from outside, with real processes and signals, through
# vd-server (the Vuridodid service on it): the PID file is locked and a
# second start is refused; MaxClients 2 refuses the third client; a client
# IP pattern refuses a client bound to another address; threaded and fork
# modes serve concurrent clients; a soft stop lets a client finish, a hard
# stop does not wait for its client; a busy port is retried; stop on a PID
# file that no live server holds signals nothing; as root, --user/--group
# leave none of root's ids or groups.
# With SML texts, vd-probe's session switches to a bundle of strands and
# goes on over it.
# Usage: vd_server_test.sh VD_SERVER [VD_PROBE]
set -u
server=$1
probe=${2:-}
for p in "$server" $probe; do
  [ -x "$p" ] || { echo "FAIL no program $p"; exit 1; }
done
work=$(mktemp -d /tmp/vd-server-test.XXXXXX)
fail=0
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  if [ "$fail" != 0 ]; then
    for f in "$work"/*.out; do echo "--- $f"; tail -n 20 "$f"; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT
check() {  # check NAME COMMAND...: one line per check
  if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; fail=1; fi
}

# A loopback address of our own (the tests' shared lock folder).
mkdir -p /tmp/orvik-loopback && chmod 1777 /tmp/orvik-loopback
for n in $(seq $((2 + $$ % 200)) 250) $(seq 2 250); do
  exec {lockfd}>/tmp/orvik-loopback/$n
  if flock -n $lockfd; then addr=127.0.0.$n; break; fi
  exec {lockfd}>&-
done
port=$((20000 + $$ % 20000))

# client ADDR [SOURCE]: prints the greeting's first line (nothing when the
# server closed the connection first) and holds the connection for HOLD s.
client() {
  python3 - "$1" "$port" "${2:-}" "${HOLD:-0}" <<'PY'
import socket, sys, time
host, port, source, hold = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
s = socket.socket()
if source:
    s.bind((source, 0))
s.settimeout(5)
s.connect((host, port))
try:
    data = s.recv(200)
except Exception:
    data = b""
print(data.split(b"\n")[0].decode(errors="replace"))
sys.stdout.flush()
time.sleep(hold)
PY
}
export -f client
export port
wait_port() {
  for _ in $(seq 100); do
    python3 -c "import socket,sys; socket.create_connection(('$addr',$port),0.2).close()" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
start() {  # start NAME ARGS...: a server in the background
  local name=$1
  shift
  # A session of its own: the server passes termination signals on to its
  # process group, which must not be this script's.
  setsid "$server" --store "$work/store" --listen "$addr" --port "$port" --pid-file "$work/$name.pid" \
    "$@" >"$work/$name.out" 2>&1 &
  last=$!
  pids+=("$last")
}
ended_within() {  # ended_within PID SECONDS
  for _ in $(seq $(($2 * 10))); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  return 1
}
mkdir -p "$work/store"

# Threaded, MaxClients 2, PID file.
start a --max-clients 2 --threaded --hard-timeout-s 20
a=$last
check "threaded server listens" wait_port
check "PID file is locked" bash -c "! flock -n '$work/a.pid' true 2>/dev/null || ! python3 -c \"import fcntl,sys; f=open('$work/a.pid','r+'); fcntl.lockf(f, fcntl.LOCK_EX|fcntl.LOCK_NB)\" 2>/dev/null"
"$server" --store "$work/store" --listen "$addr" --port $((port + 1)) --pid-file "$work/a.pid" >"$work/second.out" 2>&1
check "second start is refused" grep -q "already running" "$work/second.out"
HOLD=3 client "$addr" >"$work/c1" &
k1=$!
HOLD=3 client "$addr" >"$work/c2" &
k2=$!
sleep 1
client "$addr" >"$work/c3"
wait $k1 $k2
check "two clients served concurrently" bash -c "grep -q . '$work/c1' && grep -q . '$work/c2'"
check "the third client is refused" bash -c "! grep -q . '$work/c3'"
# Soft stop: a connected client is let finish (once the first two have
# been cleaned up, so that it is not over the limit).
sleep 1
HOLD=2 client "$addr" >"$work/c4" &
holder=$!
for _ in $(seq 100); do grep -q . "$work/c4" && break; sleep 0.1; done
"$server" stop --pid-file "$work/a.pid" >"$work/stop.out" 2>&1 &
stopper=$!
wait $holder
# The service cancels the client's wait for its next command; the server
# ends once its client has, within the hard time-out.
check "soft stop ends after the client" ended_within "$a" 20
check "the client was served before" grep -q . "$work/c4"
wait $stopper
check "stop reports success" grep -q "successfully stopped" "$work/stop.out"

# Client IP pattern: 127.0.0.3 is admitted, a client bound to 127.0.0.4 is not.
# Threaded with a hard time-out of 1 s, the time a hard stop gives a
# connected client (served in the main thread instead, it would get the
# streams' 30-second termination grace).
start b --client-ip 127.0.0.3 --threaded --max-clients 2 --hard-timeout-s 1
b=$last
wait_port
check "admitted client address" bash -c "[ -n \"\$(client '$addr' 127.0.0.3)\" ]"
check "refused client address" bash -c "[ -z \"\$(client '$addr' 127.0.0.4)\" ]"
# Hard stop with a client connected does not wait for the client, which
# holds on for 30 s: the server ends within its 1-second hard time-out,
# bounded at 15 s, well under the client's 30 and over any scheduling delay
# of a loaded machine.
HOLD=30 client "$addr" 127.0.0.3 >"$work/c5" &
holder=$!
for _ in $(seq 100); do grep -q . "$work/c5" && break; sleep 0.1; done
# The stop command waits for the server to end: the check times the server.
"$server" stop --hard --pid-file "$work/b.pid" >/dev/null 2>&1 &
stopper=$!
check "hard stop does not wait for the client" ended_within "$b" 15
# The client itself (python under the holding shell) goes too: it keeps
# the test's output open.
pkill -P $holder 2>/dev/null
kill $holder 2>/dev/null
wait $stopper

# Fork mode serves concurrent clients.
start c --fork --max-clients 4
c=$last
wait_port
HOLD=2 client "$addr" >"$work/f1" &
k1=$!
HOLD=2 client "$addr" >"$work/f2" &
k2=$!
wait $k1 $k2
check "fork mode serves concurrent clients" bash -c "grep -q . '$work/f1' && grep -q . '$work/f2'"
kill -TERM "$c"
ended_within "$c" 5

# SML: the service's address has three strands; the server runs threaded.
if [ -n "$probe" ]; then
  start s --sml-interfaces "$addr/M3,*" --sml-port 0 --fork --max-clients 4
  sv=$last
  wait_port
  "$probe" --host "$addr" --port "$port" --sml-interfaces "*/M1" ping >"$work/probe.out" 2>&1
  check "vd-probe session over SML strands" grep -q "sml strands=3" "$work/probe.out"
  check "the session goes on over them" grep -q "ping ok" "$work/probe.out"
  check "fork mode gave way to threads for SML" grep -q "SML cannot be forked" "$work/s.out"
  kill -TERM "$sv"
  ended_within "$sv" 5
fi

# A busy port is retried (a port of its own, free of the connections above).
port=$((port + 7))
export port
python3 -c "
import socket,time
s=socket.socket(); s.bind(('$addr',$port)); s.listen(1)
open('$work/busy','w').close()
time.sleep(2.5)" &
for _ in $(seq 50); do [ -e "$work/busy" ] && break; sleep 0.1; done
start d --port-retries 6
d=$last
check "busy port retried, then served" wait_port
kill -TERM "$d"
ended_within "$d" 5
check "retry is reported" grep -q "Trying to acquire port" "$work/d.out"

# stop on a stale PID file naming another live process signals nothing.
sleep 30 &
victim=$!
pids+=("$victim")
echo "$victim" >"$work/stale.pid"
"$server" stop --hard --pid-file "$work/stale.pid" >"$work/stale.out" 2>&1
check "stale PID file: stop refuses" grep -q "^S: " "$work/stale.out"
check "stale PID file: the process lives" kill -0 "$victim"

# As root: the new user and group, none of root's groups.
if [ "$(id -u)" = 0 ] && id nobody >/dev/null 2>&1 && getent group nogroup >/dev/null; then
  chmod 0777 "$work" "$work/store"
  start e --user nobody --group nogroup --max-clients 2
  e=$last
  wait_port
  uid=$(id -u nobody)
  gid=$(getent group nogroup | cut -d: -f3)
  check "uid is nobody's" grep -Eq "^Uid:\s+$uid\s+$uid\s+$uid\s+$uid" /proc/$e/status
  check "gid is nogroup's" grep -Eq "^Gid:\s+$gid\s+$gid\s+$gid\s+$gid" /proc/$e/status
  check "no root group left" bash -c "! grep -E '^Groups:' /proc/$e/status | grep -qw 0"
  kill -TERM "$e"
  ended_within "$e" 5
else
  echo "skip user and group change (needs root, nobody and nogroup)"
fi
exit $fail
