#!/usr/bin/env bash
# Runs Windows data-mover tests under wine against the Linux appliance:
#   lib_dm_appliance.sh APPLIANCE CERT_SCRIPT MODE TEST_EXE [gtest args...]
# MODE is plain, tls, cut or tls-cut (cut: the service drops the connection
# every 7 messages).  The appliance's data-mover service listens on
# a loopback address of its own (127.0.0.N held by a lock, as the Linux
# tests do) at port 3095, its message-interface service at 10002; the test
# finds them in the environment.
set -euo pipefail
appliance=$1 certs_script=$2 mode=$3 exe=$4
shift 4
work=$(mktemp -d /tmp/orvik-wdm-XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p /tmp/orvik-loopback
addr=
start=$(( $$ % 249 ))
for i in $(seq 0 248); do
  n=$(( 2 + (start + i) % 249 ))
  exec {lockfd}>>"/tmp/orvik-loopback/$n"
  if flock -n "$lockfd"; then addr=127.0.0.$n; break; fi
  exec {lockfd}>&-
done
[ -n "$addr" ] || { echo "no free loopback address" >&2; exit 1; }

port=3095 mi_port=10002
args=(--listen "$addr" --store "$work/store" --dm-port "$port" --mi-port "$mi_port")
case $mode in
  plain | tls | cut | tls-cut) ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
if [[ $mode == tls* ]]; then
  sh "$certs_script" "$work/certs" >/dev/null
  args+=(--tls-dir "$work/certs/server")
  ORVIK_DM_CERTS=$(winepath -w "$work/certs/client" 2>/dev/null)
  export ORVIK_DM_CERTS
fi
if [[ $mode == *cut ]]; then
  args+=(--drop-after 7)
  export ORVIK_DM_CUT=7
fi
mkdir -p "$work/store"
"$appliance" "${args[@]}" >"$work/appliance.log" 2>&1 &
pid=$!
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/$addr/$port") 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/appliance.log" >&2; exit 1; }
  sleep 0.1
done
export ORVIK_DM_ADDR=$addr ORVIK_DM_PORT=$port ORVIK_MI_PORT=$mi_port
ORVIK_DM_STORE=$(winepath -w "$work/store" 2>/dev/null)
export ORVIK_DM_STORE
rc=0
wine "$exe" "$@" || rc=$?
[ $rc -eq 0 ] || { echo "--- appliance log" >&2; tail -n 40 "$work/appliance.log" >&2; }
exit $rc
