# Unity builds: each library's and test program's files are compiled in batches of eight, one
# compiler run per batch, so the heavy headers (the standard library, Boost.Asio and Beast,
# nlohmann-json, {fmt}, GoogleTest) are read and their templates compiled once per batch rather
# than once per file. On two cores this more than halves the time of each build.
#
# The files below are compiled on their own: each defines, in its anonymous namespace, a helper
# or a name that another file of its library or test program defines too (a redefinition, an
# ambiguous call or a clashing alias once they share a batch). A new clash fails the build, it
# never passes silently: add the file here, or give the helper a name of its own.
set(LORIMET_COMPILED_ALONE
  app/autopilot/engine/settle.cpp
  app/brain/summary/entry.cpp
  app/cli/complete_elvish.cpp
  app/cli/complete_fish.cpp
  app/cli/complete_powershell.cpp
  app/cli/matcher.cpp
  app/clients/edit/toml_edit.cpp
  app/render/result.cpp
  app/run/context.cpp
  app/run/init.cpp
  app/run/plan_commands.cpp
  app/run/run.cpp
  tests/autopilot/engine/settle_test.cpp
  tests/cli/matcher_test.cpp
  tests/cli/options_test.cpp
  tests/cli/tree_test.cpp
  tests/clients/writer_test.cpp
  tests/core/merge_test.cpp
  tests/core/queue_test.cpp
  tests/core/replay_test.cpp
  tests/core/types_test.cpp
  tests/daemon/brain_route_test.cpp
  tests/daemon/guard_test.cpp
  tests/daemon/routes_test.cpp
  tests/daemon/serve_test.cpp
  tests/daemon/server_test.cpp
  tests/doctor/text_test.cpp
  tests/exec/exec_test.cpp
  tests/exec/history_test.cpp
  tests/exec/project_test.cpp
  tests/exec/task_test.cpp
  tests/guard/secrets_test.cpp
  tests/mcp/stdio_test.cpp
  tests/persist/group_commit_test.cpp
  tests/persist/namespace_test.cpp
  tests/persist/retention_test.cpp
  tests/persist/store_test.cpp
  tests/proxy/forward_test.cpp
  tests/proxy/local_steps_test.cpp
  tests/proxy/steps_test.cpp
  tests/run/doctor_test.cpp
  tests/tools/call_test.cpp
  tests/tools/data_tools_test.cpp
  tests/tools/vendor_test.cpp
  tests/upkeep/lessons_test.cpp
  tests/upkeep/maintenance_test.cpp
)
list(TRANSFORM LORIMET_COMPILED_ALONE PREPEND ${CMAKE_SOURCE_DIR}/)
set_source_files_properties(${LORIMET_COMPILED_ALONE}
  DIRECTORY ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
