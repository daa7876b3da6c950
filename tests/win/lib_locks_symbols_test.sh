#!/usr/bin/env bash
# The data mover's code in the Windows archives calls no POSIX-threads lock,
# condition or thread-id function: its locks are the runtime's mutexes and
# conditions.  The one-time TLS start-up (std::call_once, pthread_once in
# this toolchain) is not a lock and may stay.
# Usage: lib_locks_symbols_test.sh NM ARCHIVE...
set -euo pipefail
nm=$1
shift
syms=$("$nm" -A -C "$@")
bad=$(grep -E ' U pthread_(mutex|cond|rwlock|spin|self|create|key)' <<<"$syms" || true)
if [ -n "$bad" ]; then
  echo "POSIX-threads calls left in the data mover:"
  echo "$bad"
  exit 1
fi
for f in 'rs_mutex_lock(mutex_t\*)' 'condition_wait(condition_t\*)'; do
  if ! grep -q "pthread_locks_win.*U $f" <<<"$syms"; then
    echo "the data mover's locks do not reach $f"
    exit 1
  fi
done
echo "no POSIX-threads locks in the data mover; its locks are the runtime's"
