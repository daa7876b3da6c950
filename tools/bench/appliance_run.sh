# Shared by scripts/demo and the benchmarks that drive the host (sourced):
# the build they run from, loopback addresses of their own, the test
# appliance in the background, the host in a namespace of its own, and the
# cp figures the NAS rows are set beside.  The caller sets $top (the
# checkout) and $appliance (and, for host_in_namespace, $host, $stub and
# $work) and kills what is in pids at its end.
pids=()

# bench_build TARGET...: sets $build, the build folder the programs come
# from.  ORVIK_BUILD_DIR names an existing one (as the tests take it; a
# release build made elsewhere, say), used as it is: nothing is configured
# or built there.  Without it the checkout's own build/ is configured and
# the targets built.
bench_build() {
  if [ -n "${ORVIK_BUILD_DIR:-}" ]; then
    build=$(cd "$ORVIK_BUILD_DIR" && pwd) || { echo "no build folder $ORVIK_BUILD_DIR" >&2; exit 2; }
  else
    build=$top/build
    cmake -S "$top" -B "$build" -G Ninja >/dev/null
    cmake --build "$build" -j "$(nproc)" --target "$@" >/dev/null
  fi
}

# reserve_loopback VAR: sets VAR to a loopback address of this script's
# own, 127.0.0.N held through the tests' lock files (tests/support/
# loopback.h) for as long as the script, or anything it starts, lives: an
# appliance started here beside the test suite never takes a test's address
# and fixed ports, nor a test this one's.
reserve_loopback() {
  local dir=/tmp/orvik-loopback i n fd
  [ -d "$dir" ] || { mkdir -p "$dir" && chmod 1777 "$dir"; } 2>/dev/null || true
  for ((i = 0; i < 249; i++)); do
    n=$((2 + ($$ + i) % 249))
    exec {fd}>>"$dir/$n" 2>/dev/null || continue
    if flock -n "$fd"; then
      printf -v "$1" '127.0.0.%d' "$n"
      return 0
    fi
    exec {fd}>&-
  done
  echo "no loopback address free in $dir" >&2
  exit 1
}

# start_appliance ADDR STORE [ARGS...]: runs until the script ends, its log
# in STORE.log; returns once it is ready.  $APPLIANCE_PREFIX (say,
# "taskset -c 4,5") runs it under a command.
start_appliance() {
  local addr=$1 store=$2
  shift 2
  ${APPLIANCE_PREFIX:-} "$appliance" --listen "$addr" --store "$store" --lsu demo "$@" >"$store.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    grep -q ready "$store.log" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "appliance on $addr did not start:" >&2
  cat "$store.log" >&2
  exit 1
}

# mib_rate MIB T0 T1: MiB/s of MIB MiB from time T0 to T1 (date +%s.%N).
mib_rate() { awk -v s="$1" -v a="$2" -v b="$3" 'BEGIN { printf "%.1f", s / (b - a) }'; }

# cp_reference DATA DIR MIB: DATA (MIB MiB) copied into DIR by cp and back,
# then copied once more with its file synced (as the NAS close syncs); sets
# cp_in, cp_back and cp_sync in MiB/s.
cp_reference() {
  local data=$1 dir=$2 mib=$3 t0 t1 t2
  mkdir -p "$dir"
  t0=$(date +%s.%N); cp "$data" "$dir/cp-reference"; t1=$(date +%s.%N)
  cp "$dir/cp-reference" "$data.back"; t2=$(date +%s.%N)
  rm -f "$dir/cp-reference" "$data.back"
  cp_in=$(mib_rate "$mib" "$t0" "$t1") cp_back=$(mib_rate "$mib" "$t1" "$t2")
  t0=$(date +%s.%N); cp "$data" "$dir/cp-reference"; sync "$dir/cp-reference"; t1=$(date +%s.%N)
  rm -f "$dir/cp-reference"
  cp_sync=$(mib_rate "$mib" "$t0" "$t1")
}

# host_in_namespace STORE ARGS...: the host driver in a mount namespace of
# its own (root only), with the client certificates of $work/orvik at
# /usr/Orvik and the NAS share folder under STORE; $HOST_PREFIX (say,
# "taskset -c 6,7") runs it under a command.
host_in_namespace() {
  local store=$1
  shift
  # Everything that runs the mount program comes before the stub takes
  # its place.
  ORVIK_TEST_SHARE_ROOT=$store/shares unshare --mount sh -ec '
    work=$1 stub=$2; shift 2
    mount --make-rprivate /
    mount -t tmpfs none /mnt
    if [ ! -d /usr/Orvik ]; then
      mkdir -p "$work/usr-up" "$work/usr-work"
      mount -t overlay overlay -o "lowerdir=/usr,upperdir=$work/usr-up,workdir=$work/usr-work" /usr
      mkdir -p /usr/Orvik
    fi
    mount --bind "$work/orvik" /usr/Orvik
    mount --bind "$stub" /bin/mount
    exec "$@"' host "$work" "$stub" ${HOST_PREFIX:-} "$host" "$@"
}
