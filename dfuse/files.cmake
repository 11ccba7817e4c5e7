# DfuSe files and images, the file check and its CRC, the result texts.
find_package(ZLIB REQUIRED)
add_library(oskadi_dfuse_files STATIC
  ${CMAKE_CURRENT_LIST_DIR}/error_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_format.cpp
  ${CMAKE_CURRENT_LIST_DIR}/files.cpp
)
target_link_libraries(oskadi_dfuse_files PUBLIC oskadi_dfuse_core oskadi_platform PRIVATE ZLIB::ZLIB)
# The fuzzers can only steer by coverage of the code they exercise.
if(OSKADI_FUZZ AND OSKADI_SANITIZE)
  target_compile_options(oskadi_dfuse_files PRIVATE -fsanitize=fuzzer-no-link)
endif()
