# Sourced by the appliance scripts of these tests: a Loxen store under
# $store (made by appliance_store_setup) served over a reserved loopback
# address, its appliance started as $app (start, logs in $work/app-N.log),
# and the host's result line for a command (h). Needs top, appliance,
# host, work and store set.
. "$top/tools/bench/dedup_generations.sh"
. "$top/tools/bench/appliance_run.sh"
appliance_store_setup() {
  reserve_loopback addr
  mkdir -p "$store/vd"
  write_dedup_vservers "$work/vservers" "$store/vd/shared"
  printf 'IO_PATH=4\nLEGACY_BACKUP_OPT=0\nLOXEN_ENCRYPTION=0\n' >"$work/conf"
  export ORVIK_PLUGIN_LOG=disable
  server=Orvik:full:$addr
  starts=0
}
start() {
  starts=$((starts + 1))
  "$appliance" --listen "$addr" --store "$store" --lsu L1 --dedup loxen --vd-backend engine \
    --vd-vservers "$work/vservers" >"$work/app-$starts.log" 2>&1 &
  app=$!
  for _ in $(seq 300); do
    grep -q ready "$work/app-$starts.log" && return 0
    kill -0 "$app" 2>/dev/null || break
    sleep 0.1
  done
  echo "the appliance did not start:"; tail -3 "$work/app-$starts.log"
  return 1
}
# The host's result line for the command.
h() { "$host" --config "$work/conf" --buffer-kib 1024 "$@" 2>&1 | grep "^$1: " | tail -1; }
