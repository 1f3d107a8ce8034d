# editor-sim: a stand-in for the editor plug-in on the bridge pipe, for integration tests and for
# trying the program without an editor. The library holds its logic; the program adds the
# command line, standard input and output.
set(_sim ${PROJECT_SOURCE_DIR}/tools/editor-sim)
add_library(drovelith_editor_sim_lib STATIC
  ${_sim}/sim_json.cpp
  ${_sim}/scenario.cpp
  ${_sim}/editor_sim.cpp
)
target_include_directories(drovelith_editor_sim_lib PUBLIC ${_sim})
target_link_libraries(drovelith_editor_sim_lib PUBLIC drovelith_ipc_server drovelith_ipc_transport drovelith_support
  PRIVATE drovelith_warnings)

add_executable(editor-sim ${_sim}/main.cpp)
target_link_libraries(editor-sim PRIVATE drovelith_editor_sim_lib drovelith_warnings)

drovelith_test(editor_sim_json_test
  SOURCES ${_sim}/tests/sim_json_test.cpp
  LIBS drovelith_editor_sim_lib)
# Runs the editor-sim program against a small server loop over a real socket.
drovelith_test(editor_sim_test
  SOURCES ${_sim}/tests/editor_sim_test.cpp
  LIBS drovelith_editor_sim_lib)
if(DROVELITH_TESTS)
  add_dependencies(editor_sim_test editor-sim)
  target_compile_definitions(editor_sim_test PRIVATE DROVELITH_EDITOR_SIM="$<TARGET_FILE:editor-sim>")
  target_include_directories(editor_sim_test PRIVATE ${PROJECT_SOURCE_DIR}/shared/drovelith-ipc-transport/tests)
endif()
# Labelled "async", as the other coroutine suites, so that the tsan run includes it.
drovelith_label_async_tests(editor_sim_test)
