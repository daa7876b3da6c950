#!/usr/bin/env bash
# The test appliance on the engine at its default settings, SIGKILLed
# half way through a backup of new data (its full cluster bodies written,
# their headers not yet logged), started again without a verify and
# stopped: every later open of the store must find it whole (`vd-engine
# verify` exits 0, finds and mends nothing and says nothing at its open),
# and the image backed up before the kill must restore byte-identical.
# Usage: killed_backup_test.sh SOURCE-DIR OST-APPLIANCE OST-HOST VD-ENGINE
set -u
top=$1 appliance=$2 host=$3 vd_engine=$4
. "$(dirname "$0")/appliance_store.sh"
work=$(mktemp -d /tmp/orvik-killed-backup-XXXXXX)
app=
cleanup() {
  [ -n "$app" ] && kill -KILL "$app" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

store=$work/store
appliance_store_setup
stop() {
  kill -TERM "$app"
  wait "$app"
  local status=$?
  app=
  [ "$status" = 0 ] || fail "SIGTERM ended the appliance with status $status"
}
now_ms() { date +%s%3N; }

start || exit 1
head -c $((256 << 20)) /dev/urandom >"$work/kept"
t0=$(now_ms)
r=$(h backup "$server" L1 kept "$work/kept")
took=$(($(now_ms) - t0))
case $r in "backup: 0 "*) ;; *) echo "FAIL: backup: $r"; exit 1 ;; esac
# The same amount of other new data, killed half way.
head -c $((256 << 20)) /dev/urandom >"$work/lost"
h backup "$server" L1 lost "$work/lost" >"$work/lost.out" &
backup=$!
sleep "$(awk -v ms="$took" 'BEGIN { printf "%.3f", ms / 2000 }')"
kill -KILL "$app"
wait "$app" 2>/dev/null
app=
wait "$backup"
echo "killed $((took / 2)) ms into the second backup: $(cat "$work/lost.out")"
start || { echo "FAIL: no start after the kill"; exit 1; }
stop
vd=$store/vd/shared
for round in 1 2; do
  out=$("$vd_engine" verify "$vd" 2>&1)
  status=$?
  [ "$status" = 0 ] || fail "verify $round after the recovery exited $status: ${out##*$'\n'}"
  case ${out##*$'\n'} in *" 0 damaged, 0 other findings, 0 mended") ;; *) fail "verify $round: ${out##*$'\n'}" ;; esac
  if printf '%s\n' "$out" | grep -q "at open"; then
    fail "verify $round still found something at its open:"
    printf '%s\n' "$out" | grep "at open" | head -5
  fi
done
start || { echo "FAIL: no start after the verifies"; exit 1; }
r=$(h restore "$server" L1 kept "$work/out")
cmp -s "$work/out" "$work/kept" || fail "the image backed up before the kill: $r"
stop
[ "$failed" = 0 ] && echo "killed backup: the recovered store verifies whole on every open and the kept image restores"
exit "$failed"
