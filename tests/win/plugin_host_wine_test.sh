#!/usr/bin/env bash
# End to end under wine: ost-host.exe loads libstspiOrvik.dll and drives it
# against the Linux test appliance on a loopback address of this test's own.
# The plug-in's ini file, log files, index and certificates are those of
# the wine prefix's Windows folder, which every case shares: CTest runs the
# cases one at a time (a resource lock), and each starts from an empty set.
#
#   plugin_host_wine_test.sh CASE
#
# CASE: records (version and server calls over the ost record stream),
# dm (images backed up and restored over the data mover), dmtls (the same
# over TLS), loxen (a deduplicated image on the Loxen path: the DLL cuts
# and fingerprints, and a second backup of the same bytes sends almost no
# blocklet data), generations (three tar generations of files under /usr on
# the Loxen path against the appliance's engine store: each restores byte
# for byte, the second and third send within a tenth beyond what changed),
# ini (both passes of the ini file), rotation (log ring, index
# and the log switch).  Environment: ORVIK_WIN_BUILD (ost-host.exe and the DLL),
# ORVIK_SOURCE_DIR, ORVIK_LINUX_BUILD (the appliance; the cases that need
# it are skipped, exit 77, without it), WINEPREFIX (default: the build's
# wineprefix).
set -euo pipefail
case_=${1:?case}
win=${ORVIK_WIN_BUILD:?}
src=${ORVIK_SOURCE_DIR:?}
lin=${ORVIK_LINUX_BUILD:-}
appliance=$lin/tools/appliance/ost-appliance
export WINEPREFIX=${WINEPREFIX:-$win/wineprefix} WINEDEBUG=-all
windir=$WINEPREFIX/drive_c/windows
tmp=$(mktemp -d /tmp/orvik-wine-test-XXXXXX)
app_pid=

fail() {
  echo "FAILED: $*"
  exit 1
}

cleanup() {
  if [ -n "$app_pid" ]; then
    kill "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# A loopback address held by an advisory lock, as the Linux tests take
# theirs (tests/support/loopback.h); children get the lock's descriptor
# closed so that no long-lived wine server keeps it.
reserve_address() {
  mkdir -p /tmp/orvik-loopback
  chmod 1777 /tmp/orvik-loopback 2>/dev/null || true
  local i n
  for i in $(seq 0 248); do
    n=$((2 + ($$ + i) % 249))
    exec {lockfd}>>"/tmp/orvik-loopback/$n"
    if flock -n "$lockfd"; then
      addr=127.0.0.$n
      return
    fi
    exec {lockfd}>&-
  done
  fail "no free loopback address"
}

need_appliance() {
  if [ -z "$lin" ] || [ ! -x "$appliance" ]; then
    echo "skipped: no Linux build with ost-appliance (ORVIK_LINUX_BUILD)"
    exit 77
  fi
}

start_appliance() {
  need_appliance
  mkdir -p "$tmp/store"
  "$appliance" --listen "$addr" --store "$tmp/store" --lsu L1 "$@" >"$tmp/app.out" 2>&1 {lockfd}>&- &
  app_pid=$!
  local i
  for i in $(seq 1 200); do
    grep -q ready "$tmp/app.out" 2>/dev/null && return
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$tmp/app.out"
  fail "appliance did not start"
}

# The prefix's Windows folder with nothing of the plug-in's in it but the
# ini file given on standard input and an index file naming log file 0
# (making the index takes the index mutex without waiting, which another
# test's process, elsewhere, may hold at that moment).
fresh_windir() {
  rm -rf "$windir"/libstspiOrvik* "$windir/Orvik"
  cat >"$windir/libstspiOrvik.ini"
  printf 0 >"$windir/libstspiOrvikIndex.txt"
}

winpath() { local p=${1//\//\\}; echo "Z:$p"; }

# Runs ost-host.exe with the arguments; output in $tmp/host.out, status in $host_rc.
host() {
  host_rc=0
  wine "$win/ost-host.exe" "$@" >"$tmp/host.out" 2>&1 {lockfd}>&- || host_rc=$?
}

expect_out() {
  grep -qF -- "$1" "$tmp/host.out" || { cat "$tmp/host.out"; fail "no '$1' in the host's output"; }
}

expect_log() {
  grep -qF -- "$1" "$windir"/libstspiOrvik[0-9]*.log 2>/dev/null || fail "no '$1' in the plug-in log"
}

make_data() {  # make_data FILE BYTES
  head -c "$2" /dev/urandom >"$1"
}

# Backs up and restores files of several sizes in one host run, checks the
# restored bytes and what the appliance says of each image.
round_trip() {
  local sizes="0 1 4097 1060921" args=() n
  for n in $sizes; do
    make_data "$tmp/d$n" "$n"
    args+=(backup "$server" L1 "img$n" "$(winpath "$tmp/d$n")")
  done
  for n in $sizes; do
    args+=(restore "$server" L1 "img$n" "$(winpath "$tmp/d$n.out")" image-info "$server" L1 "img$n")
  done
  host "${args[@]}"
  [ "$host_rc" -eq 0 ] || { cat "$tmp/host.out"; fail "host run failed"; }
  for n in $sizes; do
    cmp "$tmp/d$n" "$tmp/d$n.out" || fail "image of $n bytes restored differently"
    expect_out "bytes=$n complete=1"
  done
}

reserve_address
server=Orvik:appl:$addr

case "$case_" in
  records)
    start_appliance --refuse-mi
    printf '[plugin]\nIO_PATH=1\nDEBUG_LEVEL=DEBUG\n' | fresh_windir
    host --master 10 init server-info "$server" lsus "$server"
    [ "$host_rc" -eq 0 ] || { cat "$tmp/host.out"; fail "host run failed"; }
    expect_out "PGN Operating Version             = 10"
    expect_out "server-info: 0 (OK) server=appl"
    expect_out "lsus: 0 (OK) 1 lsus: L1"
    expect_log "Successfully created RPC connection to host $addr:10001"
    ;;
  dm)
    start_appliance
    printf '[plugin]\nIO_PATH=1\nLEGACY_BACKUP_OPT=0\nDEBUG_LEVEL=DEBUG\n' | fresh_windir
    round_trip
    # Standard input and output carry the bytes unchanged too.
    printf 'a\nb\r\nc\032d' >"$tmp/text"
    make_data "$tmp/rand" 70000
    cat "$tmp/text" "$tmp/rand" >"$tmp/piped"
    wine "$win/ost-host.exe" backup "$server" L1 piped <"$tmp/piped" >"$tmp/host.out" 2>&1 {lockfd}>&- ||
      { cat "$tmp/host.out"; fail "backup from standard input failed"; }
    wine "$win/ost-host.exe" restore "$server" L1 piped >"$tmp/piped.out" 2>"$tmp/host.out" {lockfd}>&- ||
      { cat "$tmp/host.out"; fail "restore to standard output failed"; }
    cmp "$tmp/piped" "$tmp/piped.out" || fail "bytes through standard input and output changed"
    expect_log "Successfully created XCOMM-MI connection"
    ;;
  dmtls)
    need_appliance
    sh "$src/tests/lib/make-test-certs.sh" "$tmp/certs" >/dev/null 2>&1 || fail "no test certificates"
    start_appliance --tls-dir "$tmp/certs/server"
    printf '[plugin]\nIO_PATH=1\nLEGACY_BACKUP_OPT=0\nDEBUG_LEVEL=DEBUG\n' | fresh_windir
    mkdir -p "$windir/Orvik"
    install -m 644 "$tmp/certs/client/cacert.pem" "$tmp/certs/client/cert.pem" "$windir/Orvik/"
    [ -f "$tmp/certs/client/crl.pem" ] && install -m 644 "$tmp/certs/client/crl.pem" "$windir/Orvik/"
    # The private key: its owner's alone, in the Windows folder too.
    install -m 600 "$tmp/certs/client/key.pem" "$windir/Orvik/"
    round_trip
    expect_log "SSL_connect OK"
    [ "$(stat -c %a "$windir/Orvik/key.pem")" = 600 ] || fail "key.pem is readable by others"
    ;;
  loxen)
    need_appliance
    . "$src/tools/bench/dedup_generations.sh"
    mkdir -p "$tmp/store/vd"
    write_dedup_vservers "$tmp/vservers" "$tmp/store/vd/shared"
    start_appliance --dedup loxen --vd-vservers "$tmp/vservers"
    printf '[plugin]\nIO_PATH=4\nLEGACY_BACKUP_OPT=0\nLOXEN_ENCRYPTION=0\n' | fresh_windir
    make_data "$tmp/gen" 3145728
    for run in 1 2; do
      host backup "$server" L1 "loxen$run" "$(winpath "$tmp/gen")" \
           restore "$server" L1 "loxen$run" "$(winpath "$tmp/gen.$run")"
      [ "$host_rc" -eq 0 ] || { cat "$tmp/host.out"; fail "Loxen run $run failed"; }
      cmp "$tmp/gen" "$tmp/gen.$run" || fail "Loxen image $run restored differently"
      expect_out "backup wire: handed=3145728"
      sent[$run]=$(sed -n 's/^backup wire: .*sent=\([0-9]*\).*/\1/p' "$tmp/host.out")
    done
    # The second image's blocklets are all stored already: what crosses is
    # the recipe and the protocol, a small part of the bytes.
    [ "${sent[1]}" -gt 3000000 ] || fail "first backup sent only ${sent[1]} bytes"
    [ "${sent[2]}" -lt 300000 ] || fail "second backup sent ${sent[2]} bytes of 3145728"
    echo "passed: Loxen backups sent ${sent[1]} and then ${sent[2]} bytes of 3145728"
    ;;
  generations)
    need_appliance
    . "$src/tools/bench/dedup_generations.sh"
    mkdir -p "$tmp/store/vd"
    write_dedup_vservers "$tmp/vservers" "$tmp/store/vd/shared"
    start_appliance --dedup loxen --vd-vservers "$tmp/vservers" --vd-backend engine
    printf '[plugin]\nIO_PATH=4\nLEGACY_BACKUP_OPT=0\nLOXEN_ENCRYPTION=0\n' | fresh_windir
    make_generations "$tmp" 12
    for g in 1 2 3; do
      host backup "$server" L1 "gen$g" "$(winpath "$tmp/gen-$g.tar")" \
           restore "$server" L1 "gen$g" "$(winpath "$tmp/gen-$g.out")"
      [ "$host_rc" -eq 0 ] || { cat "$tmp/host.out"; fail "generation $g failed"; }
      [ "$(sha256sum <"$tmp/gen-$g.tar")" = "$(sha256sum <"$tmp/gen-$g.out")" ] ||
        fail "generation $g restored differently"
      rm -f "$tmp/gen-$g.out"
      sent=$(sed -n 's/^backup wire: .*sent=\([0-9]*\).*/\1/p' "$tmp/host.out")
      # File bytes no earlier generation held.
      changed=$(python3 - "$tmp" "$g" <<'PY'
import os, sys
d, g = sys.argv[1], int(sys.argv[2])
seen = set()
for e in range(1, g):
    seen |= {l.rstrip("\n") for l in open(f"{d}/files.{e}")}
print(sum(os.path.getsize(f) for f in (l.rstrip("\n") for l in open(f"{d}/files.{g}"))
          if f not in seen and os.path.exists(f)))
PY
)
      echo "generation $g: $(stat -c %s "$tmp/gen-$g.tar") bytes, $sent sent, $changed new"
      if [ "$g" -gt 1 ] && [ "$sent" -gt $((changed + changed / 10)) ]; then
        fail "generation $g sent $sent bytes for $changed changed"
      fi
    done
    echo "passed: three generations through the DLL on the engine"
    ;;
  ini)
    # First pass: [connection] reaches Winsock (version 0.0 is refused, so
    # the record stream cannot start); second pass: the KEY=VALUE keys, the
    # [log_file] LOG_LIMIT taken as the log size limit too.
    start_appliance --refuse-mi
    printf '[log_file]\nLOG_LIMIT=5000000\n[connection]\nWSA_MAJOR_VERSION=0\nWSA_MINOR_VERSION=0\n[plugin]\nIO_PATH=1\nDEBUG_LEVEL=debug\n' |
      fresh_windir
    host server-info "$server"
    [ "$host_rc" -ne 0 ] || fail "server-info worked without Winsock"
    expect_log "Failed to initialize windows sockets"
    expect_log "LOG_LIMIT=5000000"
    expect_log "IO_PATH=DM"
    printf '[connection]\nWSA_MAJOR_VERSION=2\nWSA_MINOR_VERSION=2\n[plugin]\nIO_PATH=1\nDEBUG_LEVEL=DEBUG\n' |
      fresh_windir
    host server-info "$server"
    [ "$host_rc" -eq 0 ] || { cat "$tmp/host.out"; fail "server-info failed with Winsock 2.2"; }
    expect_log "LOG_LIMIT=104857600"
    ;;
  rotation)
    # Files 0 to 2 form the ring (two runs go round it once): the current
    # one named by the index, the one before it full, and the one after it
    # deleted, to start afresh.
    printf '[plugin]\nDEBUG_LEVEL=TRACE\nLOG_LIMIT=40000\nLOG_FILE_LIMIT=2\n' | fresh_windir
    args=()
    for i in $(seq 1 1200); do args+=(claim Orvik:a:b); done
    for run in 1 2; do
      host "${args[@]}"
      [ "$host_rc" -eq 0 ] || { tail -5 "$tmp/host.out"; fail "claims failed"; }
    done
    cur=$(tr -dc 0-9 <"$windir/libstspiOrvikIndex.txt")
    case "$cur" in 0 | 1 | 2) ;; *) fail "index holds '$cur'" ;; esac
    prev=$(((cur + 2) % 3)) next=$(((cur + 1) % 3))
    [ -f "$windir/libstspiOrvik$cur.log" ] || fail "no current log file $cur"
    [ "$(stat -c %s "$windir/libstspiOrvik$prev.log")" -ge 40000 ] || fail "file $prev not full"
    [ ! -e "$windir/libstspiOrvik$next.log" ] || fail "file $next after the current one stayed"
    [ ! -e "$windir/libstspiOrvik3.log" ] || fail "log file 3 beyond the ring"
    [ ! -e "$windir/libstspiOrvik.log" ] || fail "the unnumbered log file stayed"
    for n in $cur $prev; do
      size=$(stat -c %s "$windir/libstspiOrvik$n.log")
      [ "$size" -lt 60000 ] || fail "log file $n grew to $size bytes"
    done
    before=$(stat -c %s "$windir/libstspiOrvik$cur.log")
    host claim Orvik:x:y
    [ "$(stat -c %s "$windir/libstspiOrvik$cur.log")" -gt "$before" ] ||
      fail "the next process did not write to file $cur"
    grep -q "Plugin Prefix Orvik claimed" "$windir/libstspiOrvik$cur.log" || fail "no claim line"
    # The log switch, in any letter case, keeps the files as they are.
    before=$(cat "$windir"/libstspiOrvik*.log | wc -c)
    ORVIK_PLUGIN_LOG=DisAble host claim Orvik:x:y
    [ "$host_rc" -eq 0 ] || fail "claim with the log switched off failed"
    [ "$(cat "$windir"/libstspiOrvik*.log | wc -c)" -eq "$before" ] || fail "the log was written"
    ;;
  *)
    fail "unknown case $case_"
    ;;
esac
echo "passed: $case_"
