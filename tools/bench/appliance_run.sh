# Shared by scripts/demo and tools/bench/nas-bench (sourced): the test
# appliance in the background, and the cp figures the NAS rows are set
# beside.  The caller sets $appliance and kills what is in pids at its end.
pids=()

# start_appliance ADDR STORE [ARGS...]: runs until the script ends, its log
# in STORE.log; returns once it is ready.
start_appliance() {
  local addr=$1 store=$2
  shift 2
  "$appliance" --listen "$addr" --store "$store" --lsu demo "$@" >"$store.log" 2>&1 &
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
