# The pull: the image manager's entry into the image transfer libraries.
target_sources(ctrimg_imagemanager PRIVATE ${CMAKE_CURRENT_LIST_DIR}/pull.cc)
target_link_libraries(ctrimg_imagemanager PUBLIC ctrimg_transfer)
