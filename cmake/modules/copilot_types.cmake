# Copilot: the AG-UI event model, the chat request model and the system prompt.

add_library(drovelith_copilot_types STATIC
  ${PROJECT_SOURCE_DIR}/app/copilot/events.cpp
  ${PROJECT_SOURCE_DIR}/app/copilot/types.cpp
  ${PROJECT_SOURCE_DIR}/app/copilot/prompts.cpp
)
target_include_directories(drovelith_copilot_types PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(drovelith_copilot_types PUBLIC drovelith_support nlohmann_json::nlohmann_json PRIVATE drovelith_warnings)
drovelith_app_module(drovelith_copilot_types)

drovelith_module_tests(drovelith_copilot_types
  ${PROJECT_SOURCE_DIR}/app/copilot/tests/copilot_events_test.cpp
  ${PROJECT_SOURCE_DIR}/app/copilot/tests/copilot_request_test.cpp
  ${PROJECT_SOURCE_DIR}/app/copilot/tests/copilot_prompts_test.cpp
)
