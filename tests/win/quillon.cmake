# The utility library's own unit tests, cross-built and run under wine: one
# executable per folder (every *_test.cc there but the _posix ones and those
# listed below), run as one CTest test each so that wine starts once per
# folder.  Tests of the Windows forms themselves are in quillon_*_win_test.cc.
set(quillon_tests ${ORVIK_TOP}/tests/lib_quillon_c)
# Tests that cannot run under wine, with the reason.
set(wine_skip
  # core
  shared_memory_test       # POSIX and XSI segments; Windows opens existing mappings only
  mem_huge_page_test       # SHM_HUGETLB segments (Windows large pages need a privilege)
  huge_pool_test           # posix_memalign stands in for the pool's frames
  usebanks_test            # the out-of-memory hook runs a POSIX shell script (setenv, mkdtemp)
  rs_assert_test           # the default handler's report is checked through dlopen'ed symbols
  # text
  bits_test                # glibc's endian.h conversions are its model
  # sig
  crc32_test               # zlib's crc32 is loaded with dlopen as the reference
  blocklets_tool_test      # runs the Linux tool and reads its exit status
  # compress
  compress_codecs_test     # pipes through the system's compressors in child processes
  # crypt
  keyring_test             # the password prompt is driven through a pseudo-terminal
  # store
  simple_file_test         # stops child processes mid-write (fork, wait)
  rs_disk_array_test       # symbolic links in the array's folder
  rs_buffered_disk_array_test  # opens with O_DIRECT to check direct I/O
  # io: each needs a POSIX-only fixture; the Windows forms have their own
  # cases in quillon_io_win_test.cc
  file_test                # local sockets (sys/un.h) and permission bits
  file_sys_test            # symbolic and hard links, lstat, superuser checks
  file_whole_test          # read-denied files by permission bits
  dirpath_test             # symbolic links
  miscsys_test             # pseudo-terminals and signals
  rs_wrap_test             # resource limits (sys/resource.h)
  user_test                # user and mount name spaces
  log_test                 # thread ids by system call, syslog
  proc_stat_test           # /proc and prctl
  pid_file_test            # child processes (fork, wait)
  # net
  rs_socket_tls_test       # the openssl program makes the certificates and is the peer
  clientsv_tls_test        # the same, with s_server started through popen
  rs_secure_socket_test    # the same, with peers in child processes (posix_spawn, fork)
  rs_socket_hosts_ns_test  # a hosts file of its own in mount and host-name name spaces
  )
# Cases left out of a folder's wine run (gtest patterns), with the reason.
# They check against Linux programs and POSIX path rules:
set(wine_cases_core "*AgreeWith*")  # numfmt
set(wine_cases_text "*AgreesWith*:*AgreeWith*")  # grep, date, python3, realpath
set(wine_cases_sig "*Hashlib*:*Python*:*Rhash*:HashThread.*:Blocklets.*:Flex5.OneRepeatedByte*")  # python3 partition_check.py, rhash
set(wine_cases_crypt "Cryptmisc.File*")  # the openssl program
# store: python3's struct as the model; the tree's random model runs and
# resealed-node sweeps commit and sync thousands of times (each a set of
# wineserver round trips: over a minute in all) and the larger bitmap
# model runs are seconds of pure computation: one small shape of each runs
# here, all in the Linux builds.
set(wine_cases_store "FreeList.SerialisedFormMatchesPythonStruct:BplustreeDamage.Resealed*"
    ":Shapes/BplustreeModel.*/deep_*:Shapes/BplustreeModel.*/wide_lazy"
    ":Forms/BitmapForms.*/Tanaka4096:Forms/BitmapForms.*/Tanaka8192")
string(REPLACE ";" "" wine_cases_store "${wine_cases_store}")
# net: POSIX signals interrupting a blocking call; the openssl program
# making the certificates; GNU tar making and checking an archive; TCP
# keep-alive tuning, which wine 8 refuses (WSAENOPROTOOPT) where Windows 10
# has it; a socket closed behind the poll set, which wine's WSAPoll passes
# over where Windows marks it invalid.
# The parcel reader's damage sweeps and random parcels make a loopback
# connection per input (wineserver round trips each, seconds in all): one
# kind of parcel is swept here; all run in the Linux builds, under ASan too.
set(wine_cases_net "*Survive*Signals:TransactPair.TlsBetweenTwoTransactions:ParcelHostile.*"
    ":SmlBundle.ATarArchiveArrivesByteIdentical"
    ":Socket.OptionsRecordIsSetAndVerified:two_pairs.InvalidDescriptorIsAnError"
    ":Kinds/ParcelDamage.*/plain_eoc:Kinds/ParcelDamage.*/eot:Kinds/ParcelDamage.*/gzip*"
    ":Kinds/ParcelDamage.*/rlc*:Kinds/ParcelDamage.*/aes")
string(REPLACE ";" "" wine_cases_net "${wine_cases_net}")
# Test files that run alone, as on Linux: the process's SML object made by
# a global environment, which servers made later take on; the process's
# termination flag, set by the server tests' last case for good.
set(wine_alone_net rs_sml_bundle_test server_test)
function(orvik_win_folder_test folder)
  file(GLOB srcs CONFIGURE_DEPENDS ${quillon_tests}/${folder}/*_test.cc
                                   ${quillon_tests}/${folder}/*_test_util.cc)
  list(FILTER srcs EXCLUDE REGEX "_posix_test\\.cc$")
  # Crash and stop cases run the code in forked child processes.
  foreach(s ${srcs})
    file(STRINGS ${s} forks REGEX "fault_run_child|fault_files|fault_count|fork\\(")
    if(forks)
      list(REMOVE_ITEM srcs ${s})
    endif()
  endforeach()
  foreach(s ${wine_skip})
    list(FILTER srcs EXCLUDE REGEX "/${s}\\.cc$")
  endforeach()
  # Files that hold process-wide state run in processes of their own; the
  # helpers are built once for all of the folder's executables.
  set(utils ${srcs})
  list(FILTER utils INCLUDE REGEX "_test_util\\.cc$")
  list(FILTER srcs EXCLUDE REGEX "_test_util\\.cc$")
  add_library(quillon_${folder}_util OBJECT ${utils} ${quillon_tests}/support/core_test_util.cc)
  orvik_win_test_flags(quillon_${folder}_util)
  set(alone)
  foreach(s ${wine_alone_${folder}})
    list(FILTER srcs EXCLUDE REGEX "/${s}\\.cc$")
    list(APPEND alone ${s})
  endforeach()
  orvik_win_test_exe(${folder} quillon_${folder}_test ${srcs} ${ARGN})
  foreach(s ${alone})
    orvik_win_test_exe(${folder}.${s} quillon_${folder}_${s} ${quillon_tests}/${folder}/${s}.cc)
  endforeach()
endfunction()
function(orvik_win_test_options target)
  # The Windows forms of the fixtures' POSIX headers come first.
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/include
                             ${ORVIK_TOP}/tests ${ORVIK_TOP})
  target_compile_definitions(${target} PRIVATE ORVIK_SOURCE_DIR="${ORVIK_TOP}"
                             ORVIK_BUILD_DIR_DEFAULT="${CMAKE_BINARY_DIR}")
  # Line tables are enough for a failure's report, and neither full debug
  # information nor optimisation is worth its compile time in test code.
  target_compile_options(${target} PRIVATE -O0 -g1)
endfunction()
# GoogleTest's and the standard headers, then the POSIX helpers every
# source of these tests is compiled after: parsed once for all of them.
function(orvik_win_test_pch)
  if(TARGET orvik_win_test_pch)
    return()
  endif()
  set(src ${CMAKE_BINARY_DIR}/orvik_win_test_pch.cc)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// holds the Windows tests' precompiled header\n")
  endif()
  add_library(orvik_win_test_pch STATIC ${src})
  orvik_win_test_options(orvik_win_test_pch)
  # The libraries' definitions (file offsets among them) must be the tests'.
  target_link_libraries(orvik_win_test_pch PRIVATE quillon GTest::gtest)
  target_precompile_headers(orvik_win_test_pch PRIVATE
    <gtest/gtest.h> <algorithm> <atomic> <cstdint> <cstdio> <cstdlib> <cstring>
    <functional> <map> <memory> <mutex> <set> <string> <thread> <vector>
    ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/posix_shim.h)
endfunction()
function(orvik_win_test_flags target)
  orvik_win_test_pch()
  orvik_win_test_options(${target})
  target_precompile_headers(${target} REUSE_FROM orvik_win_test_pch)
  target_link_libraries(${target} PRIVATE quillon GTest::gtest_main)
endfunction()
# One executable of the given sources and its folder's helpers, run as the
# CTest test WinQuillon.<test> without the folder's left-out cases.
function(orvik_win_test_exe test name)
  string(REGEX REPLACE "\\..*" "" folder ${test})
  add_executable(${name} ${ARGN} $<TARGET_OBJECTS:quillon_${folder}_util>)
  orvik_win_test_flags(${name})
  # Death tests re-run the executable, which googletest cannot do under
  # wine; the POSIX errno table's test has its Windows counterpart in
  # quillon_core_win_test.cc.
  add_test(NAME WinQuillon.${test} COMMAND ${name} --gtest_brief=1
           "--gtest_filter=-*DeathTest.*:ErrstackTest.ErrnoCodesAndTexts:${wine_cases_${folder}}")
  set_tests_properties(WinQuillon.${test} PROPERTIES TIMEOUT 300 LABELS "wine;quillon")
endfunction()

orvik_win_folder_test(core)
foreach(folder text sig compress crypt io store)
  orvik_win_folder_test(${folder})
endforeach()
orvik_win_folder_test(net ${CMAKE_CURRENT_LIST_DIR}/quillon_net_win_test.cc)

add_executable(quillon_core_win_test ${CMAKE_CURRENT_LIST_DIR}/quillon_core_win_test.cc
               ${quillon_tests}/support/core_test_util.cc)
target_include_directories(quillon_core_win_test PRIVATE ${ORVIK_TOP}/tests ${ORVIK_TOP})
target_link_libraries(quillon_core_win_test PRIVATE quillon GTest::gtest_main)
add_test(NAME WinQuillon.core_win COMMAND quillon_core_win_test --gtest_brief=1)
set_tests_properties(WinQuillon.core_win PROPERTIES TIMEOUT 120 LABELS "wine;quillon")

add_executable(quillon_io_win_test ${CMAKE_CURRENT_LIST_DIR}/quillon_io_win_test.cc
               ${CMAKE_CURRENT_LIST_DIR}/quillon_user_win_test.cc
               ${CMAKE_CURRENT_LIST_DIR}/quillon_dirpath_win_test.cc
               ${CMAKE_CURRENT_LIST_DIR}/quillon_unicode_win_test.cc
               ${quillon_tests}/support/core_test_util.cc)
target_include_directories(quillon_io_win_test PRIVATE ${ORVIK_TOP}/tests ${ORVIK_TOP})
target_link_libraries(quillon_io_win_test PRIVATE quillon GTest::gtest_main)
add_test(NAME WinQuillon.io_win COMMAND quillon_io_win_test --gtest_brief=1)
set_tests_properties(WinQuillon.io_win PROPERTIES TIMEOUT 120 LABELS "wine;quillon")
