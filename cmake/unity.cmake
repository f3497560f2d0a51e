# Unity builds: each library's and test program's files are compiled in batches of eight, one
# compiler run per batch, so the heavy headers (the standard library, Boost.Asio and Beast,
# nlohmann-json, {fmt}, GoogleTest) are read and their templates compiled once per batch rather
# than once per file. On two cores this halves the time of each build.
#
# The files of a batch share one translation unit, so two files of a library or test program
# cannot both define a helper of the same name in their anonymous namespaces: that is a compile
# error (a redefinition or an ambiguous call), never a silent change. Give the helper a name of
# its own, fold the two into one shared piece, or (in a test file) put the file's code in a
# namespace named after the file, as several test files do.
option(LORIMET_UNITY "compile each library's and test program's files in batches" ON)
if(LORIMET_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
  # g++ takes every file of a batch for a header, and warns of a type in an anonymous namespace
  # used by a type of another namespace, which is only a fault in a header.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
endif()
