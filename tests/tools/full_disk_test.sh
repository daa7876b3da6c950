#!/usr/bin/env bash
# The test appliance on the engine at its default settings, on a 320 MiB
# volume (a tmpfs, or ext4 on a loop device, which keeps blocks for itself
# that it still counts free) in a private mount namespace (root): 32 MiB
# random images backed up
# until one is refused; then every acknowledged image restores
# byte-identical, a delete and the compaction after it give space back, a
# SIGTERM stops the appliance with status 0, and it opens again and serves
# the rest. Then, with the volume filled to its last byte, the stopped store
# opens, verifies (quick, then every blocklet), lists its statistics, reads
# a BLOB back and opens once more (what needs nothing needs no room); with
# its header index
# removed it needs room to rebuild it, and vd-engine's last line and the
# appliance's say how much; given just that, the appliance opens and serves.
# Usage: full_disk_test.sh SOURCE-DIR OST-APPLIANCE OST-HOST VD-ENGINE [tmpfs|ext4]
set -u
top=$1 appliance=$2 host=$3 vd_engine=$4 volume=${5:-tmpfs}
# Without root a skip, except under CI, where the install gave it.
missing() { echo "missing: $*"; case ${CI:-} in "" | false | 0) exit 77 ;; *) exit 1 ;; esac; }
[ "$(id -u)" = 0 ] || missing "root for a private mount namespace"
if [ -z "${ORVIK_FULL_DISK_INNER:-}" ]; then
  ORVIK_FULL_DISK_INNER=1 exec unshare --mount bash "$0" "$@"
fi
. "$(dirname "$0")/appliance_store.sh"
mount --make-rprivate / || missing "a private mount namespace"
work=$(mktemp -d /tmp/orvik-full-disk-XXXXXX)
mnt=$work/volume
mkdir -p "$mnt"
if [ "$volume" = ext4 ]; then
  # No blocks kept for the superuser: df's free count is then all that
  # anyone may write. A machine without loop devices skips.
  truncate -s 320m "$work/volume.img"
  mkfs.ext4 -q -m 0 "$work/volume.img" 2>/dev/null && mount -o loop "$work/volume.img" "$mnt" ||
    { echo "no ext4 volume on a loop device here"; rm -rf "$work"; exit 77; }
else
  mount -t tmpfs -o size=320m tmpfs "$mnt" || missing "a tmpfs mount"
fi
app=
failed=0
cleanup() {
  [ -n "$app" ] && kill -KILL "$app" 2>/dev/null
  umount "$mnt" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; failed=1; }

store=$mnt/store
appliance_store_setup
free_kib() { df -k "$mnt" | awk 'NR == 2 { print $4 }'; }

start || exit 1
ok=()
for i in $(seq 12); do
  head -c $((32 << 20)) /dev/urandom >"$work/img$i"
  r=$(h backup "$server" L1 "i$i" "$work/img$i")
  echo "backup $i: $r (free $(free_kib) KiB)"
  case $r in "backup: 0 "*) ok+=("$i") ;; *) break ;; esac
done
[ ${#ok[@]} -ge 2 ] || fail "only ${#ok[@]} backups acknowledged"
[ ${#ok[@]} -lt 12 ] || fail "no backup was refused on a 320 MiB volume"
restores() {
  for i in "$@"; do
    r=$(h restore "$server" L1 "i$i" "$work/out")
    cmp -s "$work/out" "$work/img$i" || fail "$1: restore of i$i: $r"
  done
}
restores "${ok[@]}"
before=$(free_kib)
r=$(h delete "$server" L1 "i${ok[0]}")
case $r in "delete: 0 "*) ;; *) fail "delete: $r" ;; esac
kill -USR1 "$app"
for _ in $(seq 100); do grep -q '^passes [1-9]' "$store/compaction.txt" 2>/dev/null && break; sleep 0.2; done
after=$(free_kib)
echo "free before the delete $before KiB, after its compaction $after KiB"
[ "$after" -gt $((before + 16384)) ] || fail "the delete and its compaction gave back $((after - before)) KiB"
kill -TERM "$app"
wait "$app"
status=$?
app=
[ "$status" = 0 ] || { fail "SIGTERM ended the appliance with status $status"; grep -v '^INFO' "$work/app-1.log" | tail -3; }
start || { fail "no open after the stop"; exit 1; }
restores "${ok[@]:1}"
kill -TERM "$app"
wait "$app"
status=$?
app=
[ "$status" = 0 ] || fail "the second stop ended with status $status"

# Every byte taken: the file system's last blocks, then what is left of a
# page and of a small block.
fill_up() {
  dd if=/dev/zero of="$mnt/fill$1" bs=1M status=none 2>/dev/null
  dd if=/dev/zero of="$mnt/fill$1.last" bs=4k status=none 2>/dev/null
  dd if=/dev/zero of="$mnt/fill$1.least" bs=1k status=none 2>/dev/null
  echo "filled: $(free_kib) KiB free"
}
vd="$store/vd/shared"
fill_up 1
[ "$(free_kib)" = 0 ] || fail "the volume was not full"
out=$("$vd_engine" ls "$vd" 2>&1) || fail "the stopped store did not open on a full volume: ${out##*$'\n'}"
# Checking and reading need no room either, and leave the store as they
# found it: a listing after them still opens.
for verb in verify stats ls; do
  out=$("$vd_engine" $verb "$vd" 2>&1) || fail "$verb on a full volume: ${out##*$'\n'}"
  # A compaction and clean stops leave nothing to mend.
  if [ $verb = verify ]; then
    case ${out##*$'\n'} in *" 0 damaged, 0 other findings, 0 mended") ;; *) fail "verify after the compaction: ${out##*$'\n'}" ;; esac
  fi
done
out=$("$vd_engine" verify "$vd" --read-data 2>&1) || fail "verify --read-data on a full volume: ${out##*$'\n'}"
tag=$("$vd_engine" ls "$vd" 2>/dev/null | head -1 | cut -d' ' -f1)
out=$("$vd_engine" get "$vd" "$tag" "$work/got" 2>&1) || fail "get on a full volume: ${out##*$'\n'}"
rm -f "$work/got"
out=$("$vd_engine" ls "$vd" 2>&1) || fail "the store did not open after the checks: ${out##*$'\n'}"
rm "$vd/clusters/cluster_header_index.dat"
fill_up 2
out=$("$vd_engine" ls "$vd" 2>&1) && fail "vd-engine opened a store needing room on a full volume"
r=${out##*$'\n'}
echo "vd-engine with the index removed: $r"
need=$(printf '%s\n' "$r" | sed -n 's/.* needs \([0-9]*\) bytes of free space; .* has 0 bytes free\..*/\1/p')
[ -n "$need" ] || fail "vd-engine's last line does not say how much room the open needs and how much is free"
starts=$((starts + 1))
timeout 120 "$appliance" --listen "$addr" --store "$store" --lsu L1 --dedup loxen --vd-backend engine \
  --vd-vservers "$work/vservers" >"$work/app-$starts.log" 2>&1
status=$?
r=$(tail -1 "$work/app-$starts.log")
echo "the appliance's start: status $status: $r"
! grep -q ready "$work/app-$starts.log" || fail "the appliance started on a full volume whose store needs room"
case $r in *" needs ${need:-?} bytes of free space; "*) ;; *) fail "the appliance's last line does not say what the open needs" ;; esac
if [ -n "$need" ]; then
  truncate -s "-$need" "$mnt/fill1"
  echo "given $(free_kib) KiB"
  if start; then
    restores "${ok[@]:1}"
    kill -TERM "$app"
    wait "$app"
    status=$?
    app=
    [ "$status" = 0 ] || fail "the stop after the open on room given ended with status $status"
  else
    fail "no open with the room the open said it needs"
  fi
fi
[ "$failed" = 0 ] && echo "full volume: reads, delete, compaction, stop and open all worked"
exit "$failed"
