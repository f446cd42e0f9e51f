# A framed screen cast between two facades on 127.0.0.1: the sending facade's
# capture back-end runs cast_sender, the receiving facade the real cast
# receiver, an offscreen player panel shows the picture and a PulseAudio null
# sink takes the sound. The Xvfb run saves a screenshot into
# artefacts/cast/ of the build tree.
find_package(Qt6 6.4 REQUIRED COMPONENTS Widgets)
velvane_test(cast_facade_e2e
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cast_facade_e2e_test.cpp
          ${PROJECT_SOURCE_DIR}/tests/playback_ui/widgets_main.cpp
  LIBS velvane_player_widgets velvane_facade velvane_transport velvane_media velvane_cast
       velvane_fake_files velvane_fake_player velvane_fake_receivers
  LABELS integration peer gui TIMEOUT 300)
add_dependencies(cast_facade_e2e cast_sender)
target_compile_definitions(cast_facade_e2e PRIVATE VL_CAST_SENDER="$<TARGET_FILE:cast_sender>")
set(VL_CAST_FACADE_ENV
  "XDG_RUNTIME_DIR=${CMAKE_CURRENT_BINARY_DIR}/runtime"
  "LSAN_OPTIONS=${VELVANE_LSAN_OPTIONS}")
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/runtime)
file(CHMOD ${CMAKE_CURRENT_BINARY_DIR}/runtime DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE
     OWNER_EXECUTE)
set_property(TEST cast_facade_e2e APPEND PROPERTY ENVIRONMENT QT_QPA_PLATFORM=offscreen
             ${VL_CAST_FACADE_ENV})
# libxkbcommon-x11 hands strndup an unterminated name inside its reply buffer,
# which strict string checks report; this run keeps every other option.
add_test(NAME cast_facade_e2e_xvfb COMMAND cast_facade_e2e)
set_tests_properties(cast_facade_e2e_xvfb PROPERTIES LABELS "integration;peer;gui" TIMEOUT 300
  ENVIRONMENT "VL_TEST_DISPLAY=xvfb;VL_CAST_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/artefacts/cast;ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1;VL_SOURCE_DIR=${PROJECT_SOURCE_DIR};VL_BUILD_DIR=${CMAKE_BINARY_DIR};XDG_RUNTIME_DIR=${CMAKE_CURRENT_BINARY_DIR}/runtime;LSAN_OPTIONS=${VELVANE_LSAN_OPTIONS}")
