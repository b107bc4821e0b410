# The daemon side of a pull: content ingestion, the blob walk, layer
# unpacking and the image-level unpack.
add_library(ctrimg_transfer STATIC
  ${CMAKE_CURRENT_LIST_DIR}/media_types.cc
  ${CMAKE_CURRENT_LIST_DIR}/platform.cc
  ${CMAKE_CURRENT_LIST_DIR}/labels.cc
  ${CMAKE_CURRENT_LIST_DIR}/chain_id.cc
  ${CMAKE_CURRENT_LIST_DIR}/task_group.cc
  ${CMAKE_CURRENT_LIST_DIR}/buffer_pool.cc
  ${CMAKE_CURRENT_LIST_DIR}/content_store.cc
  ${CMAKE_CURRENT_LIST_DIR}/copy_order.cc
  ${CMAKE_CURRENT_LIST_DIR}/content_writer.cc
  ${CMAKE_CURRENT_LIST_DIR}/oci_document.cc
  ${CMAKE_CURRENT_LIST_DIR}/blob_handler.cc
  ${CMAKE_CURRENT_LIST_DIR}/snapshotter.cc
  ${CMAKE_CURRENT_LIST_DIR}/unpacker.cc
  ${CMAKE_CURRENT_LIST_DIR}/image_unpack.cc
  ${CMAKE_CURRENT_LIST_DIR}/legacy_convert.cc
)
target_include_directories(ctrimg_transfer PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(ctrimg_transfer PUBLIC ctrimg_base ctrimg_registry
  nlohmann_json::nlohmann_json OpenSSL::Crypto)
ctrimg_warnings(ctrimg_transfer)
