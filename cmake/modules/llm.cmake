# The LLM layer: the chunk, error and stream model, the protocol stream adapters, and the
# chat-completions client with its event parser.
if(NOT TARGET drovelith_http_client)
  return()
endif()
add_library(drovelith_llm STATIC
  ${PROJECT_SOURCE_DIR}/app/copilot/llm.cpp
  ${PROJECT_SOURCE_DIR}/app/copilot/direct_llm.cpp
)
target_include_directories(drovelith_llm PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(drovelith_llm
  PUBLIC drovelith_copilot_types drovelith_http_client drovelith_support Boost::headers
  PRIVATE fmt::fmt drovelith_warnings)
drovelith_app_module(drovelith_llm)

drovelith_test(llm_model_test
  SOURCES ${PROJECT_SOURCE_DIR}/app/copilot/tests/llm_model_test.cpp
  LIBS drovelith_llm drovelith_test_support)
drovelith_test(direct_llm_test
  SOURCES ${PROJECT_SOURCE_DIR}/app/copilot/tests/direct_llm_test.cpp
  LIBS drovelith_llm drovelith_test_support)
drovelith_label_async_tests(llm_model_test direct_llm_test)
