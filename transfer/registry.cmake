# Registry access: references, the shared HTTP client, token authorization,
# resolution and fetch streams.
add_library(ctrimg_registry STATIC
  ${CMAKE_CURRENT_LIST_DIR}/url.cc
  ${CMAKE_CURRENT_LIST_DIR}/reference.cc
  ${CMAKE_CURRENT_LIST_DIR}/endpoint.cc
  ${CMAKE_CURRENT_LIST_DIR}/proxy.cc
  ${CMAKE_CURRENT_LIST_DIR}/http_client.cc
  ${CMAKE_CURRENT_LIST_DIR}/registry_errors.cc
  ${CMAKE_CURRENT_LIST_DIR}/auth.cc
  ${CMAKE_CURRENT_LIST_DIR}/registry_request.cc
  ${CMAKE_CURRENT_LIST_DIR}/resolver.cc
  ${CMAKE_CURRENT_LIST_DIR}/remote_fetch.cc
  ${CMAKE_CURRENT_LIST_DIR}/registry_remote.cc
)
target_include_directories(ctrimg_registry PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_definitions(ctrimg_registry PRIVATE CTRIMG_VERSION="${CTRIMG_VERSION}")
target_link_libraries(ctrimg_registry PUBLIC ctrimg_base CURL::libcurl nlohmann_json::nlohmann_json
                      OpenSSL::Crypto Threads::Threads)
ctrimg_warnings(ctrimg_registry)
