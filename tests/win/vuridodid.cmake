# The deduplication library's own unit tests (the filters and the Vuridodid
# folders), cross-built and run under wine: one executable per folder (every
# *_test.cc there but the _posix ones and those listed below), run as one
# CTest test each.  A folder's tests.cmake gives its helper sources.
set(vd_tests ${ORVIK_TOP}/tests)
# Tests that cannot run under wine, with the reason.
set(vd_wine_skip
  # libfilter
  archive_filter_test      # archives made by GNU tar and cpio, read back by python3
  dedup_effect_test        # its streams are made by shell scripts
  # handle
  bp_handle_file_test      # over the simple store, a POSIX-only test peer
  bp_retrieve_request_test # the same
  # parse
  bp_blob_parser_filter_test  # archives made by GNU tar and cpio
  # proto
  bp_trans_authenticate_test  # the openssl program makes its certificates
  bp_trans_stream_test     # over the simple store, a POSIX-only test peer
  bp_bnp4_store_test       # the same
  bp_trans_store_bnp_test  # the same
  bp_bnp4_target_test      # the same
  bp_trans_dump_test       # the same
  bp_replicate_test        # the same
  bp_trans_local_blob_test # the same; and local files are not served on Windows
  bp_bnp4_replicate_test   # the same
  # access
  bp_server_registry_test  # over the simple store
  # api
  zavo2_appliance_test     # starts the Linux appliance
  )
# Cases left out of a folder's wine run (gtest patterns), with the reason:
# base: settings files and the statistics layout made and checked by
# python3; thread names as the system shows them (/proc; Windows threads
# carry the library's name only); shared buffers over POSIX segments,
# which Windows opens but never creates.  The random-input sweeps of the
# settings loaders (a file per input) take over a minute under wine; they
# run in the Linux builds, under ASan too.
set(vd_wine_cases_vuridodid_base "SettingsFiles.*:Stats.FileLayoutCheckedByPython"
    ":BpLoadersFuzz.SettingsFile:BpLoadersFuzz.SettingsText"
    ":WorkQueue.WorkersAreNamedAndJoined:VerifyScrub.DestroyDuringAJobIsPromptAndJoins"
    ":StreamBuffer.Shared*:StreamBuffer.SegmentSmallerThanBufferIsAnError"
    ":StreamBuffer.MissingSegmentIsAnError:RetrieveBufferBudget.RandomRequests")
# handle: the random-input sweep of the client's open (a loopback
# connection per input) takes over a minute under wine.
set(vd_wine_cases_vuridodid_handle "BpClientOpen.RandomRepliesNeverStopTheProcess")
# libfilter: a stream of 100 MiB.
set(vd_wine_cases_libfilter "MasterFilter.HundredMiBWithoutMagicIsSearchedOneWindowInEverySkip")
# parse: forms and digests checked against python3's struct and hashlib;
# streams parsed one byte per write (each write a hand-off to the parser's
# thread here, seconds under wine; the split streams cover that path).
set(vd_wine_cases_vuridodid_parse "BpParsedBlocklet.FormsAgreeWithPythonStruct"
    ":BpPatternBlockletMatcher.MatchesRepeatedBytes:BpBlobParser.HashesAreHashlibs"
    ":BpBlobParser.SameBlockletsParsedWriteByWrite")
# proto: golden bytes from python3's struct; the random-input sweeps of
# the readers and transaction halves (a loopback connection per input,
# nearly a minute under wine; in the Linux builds under ASan).
set(vd_wine_cases_vuridodid_proto "Bnp4.GoldenBytesAgainstPythonStruct"
    ":Bnp4Setup.GoldenBytesOfTheSetUpMessages:Bnp3Words.GoldenAgainstPython"
    ":Bnp4Hostile.CutAndRandomInputToEveryReader:BpTransPair.HalvesAgainstRandomPeers")
# access: keys checked against python3's hashlib.
set(vd_wine_cases_vuridodid_access "BpConfigLoad.PromptedArguments:BpConfigLoad.SecretsStayOutOfSightAndOffTheEcho")
# api: symbolic links and permission bits.
set(vd_wine_cases_vuridodid_api "Zavo2Frame.TraceRefusesSymlinksAndBadPaths"
    ":Zavo2Frame.TraceFileIsTheOwnersOnly")
# seam: tags and content hashes checked against python3's hashlib.
set(vd_wine_cases_vuridodid_seam "Backends/SeamStreams.StoredStreamsReadBackAsWritten/engine_tag0"
    ":Backends/SeamParsed.ContentHashOfTheBytesSoFar/engine")
foreach(id vuridodid_base vuridodid_access vuridodid_handle vuridodid_parse vuridodid_proto vuridodid_api
           vuridodid_seam)
  string(REPLACE ";" "" vd_wine_cases_${id} "${vd_wine_cases_${id}}")
endforeach()
# seam: the store seam's contract over the engine, the only back end here
# (the simple store is a POSIX-only test peer); the engine is linked in for
# this folder alone.
set(vd_wine_libs_vuridodid_seam vuridodid_engine)
# Files that hold the process's API state run in processes of their own,
# as on Linux.
set(vd_wine_alone_vuridodid_api zavo2_api_test zavo2_frame_threads_test)
# The seam's stream cases, most of its time under wine, run in a process
# of their own beside the rest of the folder.
set(vd_wine_alone_vuridodid_seam bp_local_store_streams_test)
function(orvik_win_vd_folder_test folder)
  set(ORVIK_TESTS ${vd_tests})
  set(dir ${vd_tests}/${folder})
  include(${dir}/tests.cmake)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*_test.cc)
  list(FILTER srcs EXCLUDE REGEX "_posix_test\\.cc$")
  foreach(s ${vd_wine_skip})
    list(FILTER srcs EXCLUDE REGEX "/${s}\\.cc$")
  endforeach()
  # Crash and stop cases run the code in forked child processes, and
  # their helper is POSIX only.
  foreach(s ${srcs})
    file(STRINGS ${s} forks REGEX "fault_run_child|fault_files|fault_count|fork\\(")
    if(forks)
      list(REMOVE_ITEM srcs ${s})
    endif()
  endforeach()
  set(helpers ${T_SOURCES})
  foreach(s ${srcs})
    get_filename_component(base ${s} NAME_WE)
    list(APPEND helpers ${T_SOURCES_${base}})
  endforeach()
  list(REMOVE_DUPLICATES helpers)
  list(FILTER helpers EXCLUDE REGEX "/fault_file_test_util\\.cc$")
  list(TRANSFORM helpers REPLACE "/vuridodid/seam/seam_peer_backends\\.cc$" "/win/seam_peer_backends_win.cc")
  string(REPLACE "/" "_" id ${folder})
  string(REPLACE "/" "." test ${folder})
  foreach(s ${vd_wine_alone_${id}})
    list(FILTER srcs EXCLUDE REGEX "/${s}\\.cc$")
    orvik_win_vd_exe(${test}.${s} vd_${id}_${s} ${id} ${dir}/${s}.cc ${helpers})
  endforeach()
  orvik_win_vd_exe(${test} vd_${id}_test ${id} ${srcs} ${helpers})
endfunction()
# One executable of the given sources run as the CTest test
# WinVuridodid.<test>, with the left-out cases of its folder.
function(orvik_win_vd_exe test name id)
  add_executable(${name} ${ARGN})
  orvik_win_test_flags(${name})
  # orvik_win_dm holds the Windows poll() of platforms/win/include/poll.h.
  target_link_libraries(${name} PRIVATE ${vd_wine_libs_${id}} vuridodid orvik_win_dm)
  # Death tests re-run the executable, which googletest cannot do under wine.
  add_test(NAME WinVuridodid.${test} COMMAND ${name} --gtest_brief=1
           "--gtest_filter=-*DeathTest.*:${vd_wine_cases_${id}}")
  set_tests_properties(WinVuridodid.${test} PROPERTIES TIMEOUT 300 LABELS "wine;vuridodid")
endfunction()

foreach(folder libfilter vuridodid/base vuridodid/access vuridodid/handle vuridodid/parse
               vuridodid/proto vuridodid/api vuridodid/seam)
  orvik_win_vd_folder_test(${folder})
endforeach()
