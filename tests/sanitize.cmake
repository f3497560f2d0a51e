# The tests the sanitizer builds run again: those that exercise memory (ASan+UBSan: storage, the
# log, decoders of outside bytes, the daemon, the proxy, the board) or threads (TSan). Pure text
# and table tests run once, in the normal build.
#
# An entry is a test folder (every file in it and in the folders below it, including files added
# later) or one file of it. A folder may be named before its tests exist. To run a test under a sanitizer, add its file or
# folder here; nothing else needs to change.
set(LORIMET_SANITIZE_TESTS_address
  support
  core
  persist
  upkeep/sidecar_codec_test.cpp
  upkeep/sidecar_test.cpp
  clients/writer_test.cpp
  board
  events/bus_test.cpp
  cli/readers_test.cpp
  cli/wire_test.cpp
  mcp/jsonrpc_test.cpp
  mcp/stdio_test.cpp
  brain
  daemon
  proxy
)
set(LORIMET_SANITIZE_TESTS_thread
  support/reaper_test.cpp
  core
  persist/store_test.cpp
  persist/crash_test.cpp
  persist/graph_test.cpp
  persist/fold_model_test.cpp
  persist/fold_answers_test.cpp
  board
  events/bus_test.cpp
  cli
  mcp
  tools/call_test.cpp
  launch
  registry
  clients
  autopilot
  autopilot_engine
  autopilot_hook
  autopilot_status
  brain
  daemon
  proxy
  demo
)

# lorimet_select_tests(FOLDER VAR): keeps in VAR (absolute paths of tests/FOLDER/*_test.cpp)
# the files this build runs: all of them in the normal build; in a sanitizer build, those its
# list names. LORIMET_TEST_DIRS, when set, limits any build to the folders it names.
function(lorimet_select_tests folder var)
  set(kept "")
  foreach(src IN LISTS ${var})
    get_filename_component(file ${src} NAME)
    if(LORIMET_TEST_DIRS)
      if(folder IN_LIST LORIMET_TEST_DIRS)
        list(APPEND kept ${src})
      endif()
    elseif(LORIMET_SANITIZE STREQUAL "")
      list(APPEND kept ${src})
    else()
      foreach(entry IN LISTS LORIMET_SANITIZE_TESTS_${LORIMET_SANITIZE})
        if(entry STREQUAL "${folder}/${file}" OR "${folder}/" MATCHES "^${entry}/")
          list(APPEND kept ${src})
          break()
        endif()
      endforeach()
    endif()
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()

# A file named in a list that does not exist is a typing error that would quietly run nothing.
foreach(kind address thread)
  foreach(entry IN LISTS LORIMET_SANITIZE_TESTS_${kind})
    if(entry MATCHES "\\.cpp$" AND NOT EXISTS ${CMAKE_CURRENT_LIST_DIR}/${entry})
      message(FATAL_ERROR "tests/sanitize.cmake names tests/${entry}, which does not exist")
    endif()
  endforeach()
endforeach()
