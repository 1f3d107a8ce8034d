# The provider protocol library (OpenAI Responses, Anthropic Messages, Gemini: request encoders,
# event decoders, streams over the HTTP layer), the client factory and the streaming call.
if(NOT TARGET drovelith_http_client)
  return()
endif()
add_library(drovelith_llm_protocols STATIC
  ${PROJECT_SOURCE_DIR}/app/copilot/providers/sse.cpp
  ${PROJECT_SOURCE_DIR}/app/copilot/providers/encoders.cpp
  ${PROJECT_SOURCE_DIR}/app/copilot/providers/decoders.cpp
  ${PROJECT_SOURCE_DIR}/app/copilot/providers/stream.cpp
  ${PROJECT_SOURCE_DIR}/app/copilot/llm_factory.cpp
  ${PROJECT_SOURCE_DIR}/app/copilot/llm_stream.cpp
)
target_include_directories(drovelith_llm_protocols PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(drovelith_llm_protocols
  PUBLIC drovelith_llm drovelith_config drovelith_http_client drovelith_support Boost::headers
  PRIVATE fmt::fmt drovelith_warnings)
drovelith_app_module(drovelith_llm_protocols)

drovelith_test(llm_factory_test
  SOURCES ${PROJECT_SOURCE_DIR}/app/copilot/tests/llm_factory_test.cpp
  LIBS drovelith_llm_protocols)
drovelith_test(llm_protocols_test
  SOURCES ${PROJECT_SOURCE_DIR}/app/copilot/tests/llm_protocols_test.cpp
  LIBS drovelith_llm_protocols drovelith_test_support)
drovelith_label_async_tests(llm_protocols_test)

# Model validation: the test request per provider and the outcome recorded on the model.
add_library(drovelith_model_validation STATIC ${PROJECT_SOURCE_DIR}/app/copilot/validation.cpp)
target_include_directories(drovelith_model_validation PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(drovelith_model_validation
  PUBLIC drovelith_llm_protocols drovelith_config drovelith_http_client drovelith_support Boost::headers
  PRIVATE fmt::fmt drovelith_warnings)
drovelith_app_module(drovelith_model_validation)

drovelith_test(model_validation_test
  SOURCES ${PROJECT_SOURCE_DIR}/app/copilot/tests/model_validation_test.cpp
  LIBS drovelith_model_validation drovelith_test_support)
drovelith_label_async_tests(model_validation_test)
