# The real program under Xvfb; its screenshot is kept under the build folder's artifacts/.
if(TARGET larkspan)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME window.main
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/window_test.py
                   $<TARGET_FILE:larkspan> ${CMAKE_BINARY_DIR}/artifacts ${PROJECT_SOURCE_DIR})
  set_tests_properties(window.main PROPERTIES TIMEOUT 300)
endif()
