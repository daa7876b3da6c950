#!/usr/bin/env bash
# The DLL's export table holds exactly the Windows export list, neither the
# DLL nor the host driver needs a C or C++ runtime DLL of the compiler (both
# are linked in), and the DLL holds the deduplication library the adapter
# calls (a function of each layer in its symbol table, and more code than
# the plug-in and data mover alone, about 3 MiB).  Read with the cross
# toolchain's objdump.
#
#   plugin_exports_test.sh OBJDUMP DLL EXE
set -euo pipefail
objdump=$1 dll=$2 exe=$3
want="DllMain dm_check dm_close dm_delete dm_get_opts dm_open dm_read dm_session dm_set_opts
dm_shutdown dm_stat dm_synchronize dm_write dm_write_sync get_comp_data_chksums
get_dm_read_ahead_value ost_mi_session ost_mi_shutdown ost_mi_xdr_req set_comp_data_chksums
set_dm_client_read_ahead stspi_init stspi_ismt"
got=$("$objdump" -p "$dll" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
      sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | sort)
expected=$(echo $want | tr ' ' '\n' | sort)
if [ "$got" != "$expected" ]; then
  diff <(echo "$expected") <(echo "$got") || true
  echo "FAILED: export table differs (< expected, > found)"
  exit 1
fi
for f in "$dll" "$exe"; do
  dlls=$("$objdump" -p "$f" | sed -n 's/^[[:space:]]*DLL Name: //p')
  if echo "$dlls" | grep -qiE 'libstdc\+\+|libgcc|libwinpthread'; then
    echo "FAILED: $f needs a compiler runtime DLL:"
    echo "$dlls"
    exit 1
  fi
done
# One function of each layer: the runtime, networking, signatures,
# compression, the Vuridodid parsing and the client API.
symbols=$("$objdump" -t "$dll" | grep '(sec  *1)(fl 0x00)(ty   20)')
for f in quillib_init rs_socket_client tr_write_u8 sg_compute compress_transform \
         bp_blob_parser_platform_mode zavo2_store_create; do
  # A C++ name is mangled as _Z, its length and the name.
  if ! grep -qE " (_Z${#f})?${f}([a-zA-Z].*)?$" <<<"$symbols"; then
    echo "FAILED: the DLL does not hold $f"
    exit 1
  fi
done
text=$(( 0x$("$objdump" -h "$dll" | awk '$2 == ".text" { print $3 }') ))
if [ "$text" -lt $((4 * 1024 * 1024)) ]; then
  echo "FAILED: $text bytes of code, less than the library needs"
  exit 1
fi
echo "passed: $(echo "$got" | wc -l) exports, runtimes linked in, $text bytes of code"
