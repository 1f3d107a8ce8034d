# Editor session: the shared state and application handle, the connection record and editor
# context (ipc_helpers), the event loop (ipc_events), the session supervisor (ipc_session), and the
# connection, context and Python commands.
set(_app ${PROJECT_SOURCE_DIR}/app)
add_library(drovelith_editor_session STATIC
  ${_app}/shared_state.cpp
  ${_app}/ipc_helpers.cpp
  ${_app}/ipc_events.cpp
  ${_app}/ipc_session.cpp
  ${_app}/commands/connection.cpp
  ${_app}/commands/ue_context.cpp
  ${_app}/commands/python.cpp
)
target_include_directories(drovelith_editor_session PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(drovelith_editor_session PUBLIC drovelith_ipc_server drovelith_support Boost::headers
  PRIVATE drovelith_warnings)
drovelith_app_module(drovelith_editor_session)

if(DROVELITH_TESTS AND NOT CMAKE_CROSSCOMPILING)
  # The builders are pure functions; every other suite runs coroutines on several threads and is
  # labelled "async", so the ThreadSanitizer run (drovelith_async_checks) builds and runs it.
  drovelith_test(editor_context_test
    SOURCES ${_app}/tests/editor_context_test.cpp
    LIBS drovelith_editor_session)
  set(_session_async_tests
    connection_status_test
    event_loop_test
    connection_commands_test
    python_command_test
    ipc_session_test
    ipc_session_socket_test)
  foreach(_t IN LISTS _session_async_tests)
    if(NOT EXISTS ${_app}/tests/${_t}.cpp)
      message(WARNING "test file not found: ${_app}/tests/${_t}.cpp")
      continue()
    endif()
    drovelith_test(${_t}
      SOURCES ${_app}/tests/${_t}.cpp
      LIBS drovelith_editor_session Boost::headers)
    # The in-process fake editor of the server suites, and the counting executor they use.
    target_include_directories(${_t} PRIVATE ${PROJECT_SOURCE_DIR}/shared/drovelith-ipc-server/tests
      ${PROJECT_SOURCE_DIR}/shared/drovelith-support/tests)
    drovelith_label_async_tests(${_t})
    if(_t STREQUAL "ipc_session_socket_test")
      # Against the editor-sim program over a real socket in a private runtime folder.
      add_dependencies(${_t} editor-sim)
      target_compile_definitions(${_t} PRIVATE DROVELITH_EDITOR_SIM="$<TARGET_FILE:editor-sim>")
      target_include_directories(${_t} PRIVATE ${PROJECT_SOURCE_DIR}/shared/drovelith-ipc-transport/tests
        ${PROJECT_SOURCE_DIR}/tools/editor-sim/tests)
    endif()
  endforeach()
endif()
