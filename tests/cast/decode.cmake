# Tests of the cast types, the codec table and the cast video decoder.
velvane_header_checks(velvane_cast
  cast/cast_types.hpp cast/decoder/annex_b.hpp cast/codec_table.hpp cast/gpu_texture_renderer.hpp)

velvane_test(cast_types SOURCES ${CMAKE_CURRENT_LIST_DIR}/cast_types_test.cpp LIBS velvane_cast)

velvane_test(codec_table SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_table_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/annex_b_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gpu_texture_renderer_test.cpp
  LIBS velvane_cast TIMEOUT 300)
