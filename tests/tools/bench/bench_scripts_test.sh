#!/usr/bin/env bash
# The benchmark scripts from outside, on the build under test
# (ORVIK_BUILD_DIR, which the scripts take instead of building their own):
# dedup-bench runs on both of its data sets at 1 MiB and prints its table
# of three generations, each restored identical; reserve_loopback holds the tests' lock files (an
# address held by a test or by an earlier call is never handed out); an
# appliance whose port is taken names the address and the port.
# Usage: bench_scripts_test.sh SOURCE_DIR
set -u
top=$1
fail=0
work=$(mktemp -d /tmp/orvik-bench-scripts-XXXXXX)
holders=()
cleanup() {
  for p in "${holders[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
check() {  # check NAME COMMAND...: one line per check
  if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; fail=1; fi
}

for set in tar random; do
  DEDUP_BENCH_PEERS= "$top/tools/bench/dedup-bench" 1 "$set" >"$work/dedup-$set.out" 2>&1
  rc=$?
  check "dedup-bench $set ends well" [ "$rc" -eq 0 ]
  check "dedup-bench $set: a row per generation, each with the bytes it sent, its store growth and a restore that compared identical" \
    [ "$(grep -cE '^Loxen +gen [123] .* [0-9]+ bytes of +[0-9]+ +ratio [0-9.]+ +store \+ *-?[0-9]+ bytes on disk +restore +[0-9.]+ MB/s identical$' "$work/dedup-$set.out")" -eq 3 ]
  [ $fail -eq 0 ] || cat "$work/dedup-$set.out"
done

# The scripts' reservation and the tests' share one lock folder.
. "$top/tools/bench/appliance_run.sh"
reserve_loopback first
reserve_loopback second
check "two reservations, two addresses" [ "$first" != "$second" ]
for a in "$first" "$second"; do
  check "$a is held in the tests' lock folder" \
    bash -c "! flock -n /tmp/orvik-loopback/${a##*.} true"
done
# An address a test holds (a process of its own here) is passed over.
next=$((2 + ($$ + 2) % 249))
( exec {fd}>>"/tmp/orvik-loopback/$next"; flock -n "$fd" && exec sleep 60 ) &
holders+=($!)
sleep 0.2
reserve_loopback third
check "an address held elsewhere is passed over" [ "$third" != "127.0.0.$next" ]

# A taken port: the appliance names the address and the port it could not
# have (its other services off, so it ends at once).
python3 -c "
import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('$first', 10001)); s.listen(1); open('$work/listening', 'w').close(); time.sleep(60)" &
holders+=($!)
for _ in $(seq 50); do [ -e "$work/listening" ] && break; sleep 0.1; done
mkdir -p "$work/store"
timeout 60 "$ORVIK_BUILD_DIR/tools/appliance/ost-appliance" --listen "$first" --store "$work/store" \
  --mi-port 0 --dm-port 0 --vd-port 0 >"$work/busy.out" 2>&1
rc=$?
check "the appliance fails on a taken port" [ "$rc" -ne 0 ] && [ "$rc" -ne 124 ]
check "its message names address and port" grep -q "on $first:10001 failed" "$work/busy.out"
[ $fail -eq 0 ] || cat "$work/busy.out"
exit $fail
