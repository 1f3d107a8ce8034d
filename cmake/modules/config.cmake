# Settings and model configuration: the key-file cipher (app/crypto), settings.json, the model
# records, secrets.enc, LLMConfigManager and the model and settings commands.
find_package(OpenSSL 3 REQUIRED)

add_library(drovelith_crypto STATIC ${PROJECT_SOURCE_DIR}/app/crypto.cpp)
target_include_directories(drovelith_crypto PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(drovelith_crypto PUBLIC drovelith_support PRIVATE OpenSSL::Crypto drovelith_warnings)
drovelith_app_module(drovelith_crypto)

add_library(drovelith_config STATIC
  ${PROJECT_SOURCE_DIR}/app/copilot/config_error.cpp
  ${PROJECT_SOURCE_DIR}/app/copilot/model_config.cpp
  ${PROJECT_SOURCE_DIR}/app/copilot/settings.cpp
  ${PROJECT_SOURCE_DIR}/app/copilot/secrets_file.cpp
  ${PROJECT_SOURCE_DIR}/app/copilot/config.cpp
  ${PROJECT_SOURCE_DIR}/app/copilot/commands.cpp)
target_include_directories(drovelith_config PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(drovelith_config
  PUBLIC drovelith_support drovelith_crypto drovelith_platform_files
  PRIVATE drovelith_warnings)
drovelith_app_module(drovelith_config)

drovelith_module_tests(drovelith_crypto
  ${PROJECT_SOURCE_DIR}/app/tests/key_file_crypto_test.cpp)
drovelith_module_tests(drovelith_config
  ${PROJECT_SOURCE_DIR}/app/copilot/tests/settings_file_test.cpp
  ${PROJECT_SOURCE_DIR}/app/copilot/tests/model_config_test.cpp
  ${PROJECT_SOURCE_DIR}/app/copilot/tests/config_manager_test.cpp
  ${PROJECT_SOURCE_DIR}/app/copilot/tests/config_commands_test.cpp)
foreach(_golden_test settings_file_test config_manager_test)
  if(TARGET ${_golden_test})
    target_compile_definitions(${_golden_test} PRIVATE
      DROVELITH_CONFIG_GOLDEN_DIR="${PROJECT_SOURCE_DIR}/app/copilot/tests/golden")
  endif()
endforeach()
