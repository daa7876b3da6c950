# Shared by scripts/demo and tools/bench/dedup-bench (sourced): the data
# set of the deduplicating paths and the appliance's virtual servers for
# them.

# write_dedup_vservers FILE ROOT [CA:CERT:KEY]: the virtual servers the
# plug-in connects to, every one over the store ROOT, so blocklets are
# shared by all images; verifiers of the plug-in's passwords
# (ORVIK_ZAVO_PASSWORD and ORVIK_ZAVO_PASSWORD_256 when set, as the plug-in
# takes them) and, given the server's certificate files, TLS on the
# encrypting ones.
write_dedup_vservers() {
  local file=$1 root=$2 tls=${3:-}
  verifier() { python3 -c 'import hashlib,sys; h=getattr(hashlib,sys.argv[1]); print(h(h(sys.argv[2].encode()).digest()).hexdigest())' "$@"; }
  local pw=${ORVIK_ZAVO_PASSWORD:-tulvexor}
  local pw256=${ORVIK_ZAVO_PASSWORD_256:-5B7E2A90C4F13D68E0A9B57C21F4E83D}
  : >"$file"
  chmod 600 "$file"
  for id in ost-no-encrypt hybrid-dedupe-no-encrypt ost hybrid-dedupe; do
    printf 'vserver %s\nroot %s\n' "$id" "$root" >>"$file"
    printf 'security SHA-None %s\nsecurity SHA-AES %s\nsecurity SHA256-AES256 %s\n' \
      "$(verifier sha1 "$pw")" "$(verifier sha1 "$pw")" "$(verifier sha256 "$pw256")" >>"$file"
    if [ -n "$tls" ] && [ "${id%-no-encrypt}" = "$id" ]; then
      printf 'security TLS-SHA256-AES256 %s\n' "$tls" >>"$file"
    fi
  done
}

# make_generations DIR MIB: DIR/gen-N.tar (N = 1, 2, 3) of about MIB MiB
# of files under /usr.
# Generations 2 and 3 drop every fiftieth file, change every tenth (a new
# first line) and add a few files.
make_generations() {
  local list=$1/files
  find /usr/share /usr/lib -xdev -type f -size -4M -readable 2>/dev/null | sort |
    tr '\n' '\0' | xargs -0 stat -c '%s %n' >"$list.sized"
  awk -v max=$(($2 * 1048576)) '{ t += $1; if (t > max) exit; sub(/^[0-9]+ /, ""); print }' \
    "$list.sized" >"$list.1"
  local n
  n=$(wc -l <"$list.1")
  tar -cf "$1/gen-1.tar" -T "$list.1" 2>/dev/null || true
  for g in 2 3; do
    local changed=$1/changed-$g
    : >"$list.$g"
    awk -v g=$g 'NR % 50 == g { next } { print (NR % 10 == g ? "C " : "K ") $0 }' "$list.1" |
      while read -r kind f; do
        if [ "$kind" = C ]; then
          mkdir -p "$changed$(dirname "$f")"
          { echo "changed in generation $g"; cat "$f"; } >"$changed$f" 2>/dev/null || true
          echo "$changed$f" >>"$list.$g"
        else
          echo "$f" >>"$list.$g"
        fi
      done
    awk -v n=$n -v k=$((g * 20)) 'NR > n && NR <= n + k { sub(/^[0-9]+ /, ""); print }' \
      "$list.sized" >>"$list.$g"
    tar -cf "$1/gen-$g.tar" -T "$list.$g" 2>/dev/null || true
  done
}

# dedup_sets DIR MIB KIND NAME: DIR/NAME-N (N = 1, 2, 3), the three
# generations of the data set KIND, "tar" (make_generations) or "random"
# (make_random_generations).
dedup_sets() {
  local dir=$1 mib=$2 kind=$3 name=$4 g
  case $kind in
    tar) make_generations "$dir" "$mib"
         for g in 1 2 3; do mv "$dir/gen-$g.tar" "$dir/$name-$g"; done ;;
    random) make_random_generations "$dir" "$mib"
            for g in 1 2 3; do mv "$dir/rnd-$g.bin" "$dir/$name-$g"; done ;;
    *) echo "dedup_sets: no data set $kind" >&2; return 2 ;;
  esac
}

# make_random_generations DIR MIB: DIR/rnd-N.bin (N = 1, 2, 3) of MIB MiB
# of random bytes; each later generation rewrites 64 KiB at a random place
# in about one MiB of every seven of the one before, so all but those
# ranges repeat (data no content filter takes apart).
make_random_generations() {
  python3 - "$1" "$2" <<'PY'
import os, random, sys
out, mib = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
data = bytearray(os.urandom(mib << 20))
with open(f"{out}/rnd-1.bin", "wb") as f:
    f.write(data)
for g in (2, 3):
    for m in range(mib):
        if rng.random() < 1 / 7:
            at = (m << 20) + rng.randrange(0, (1 << 20) - 65536)
            data[at:at + 65536] = os.urandom(65536)
    with open(f"{out}/rnd-{g}.bin", "wb") as f:
        f.write(data)
PY
}
