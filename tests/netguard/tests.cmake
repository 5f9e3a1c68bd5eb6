# The crash test kills a real process in the middle of a system proxy takeover: the driver is
# that process, built from the same code as the program.
add_executable(proxy_crash_driver ${CMAKE_CURRENT_LIST_DIR}/proxy_crash_driver.cc)
larkspan_warnings(proxy_crash_driver)
target_link_libraries(proxy_crash_driver PRIVATE larkspan_netguard)
if(TARGET proxy_crash_test)
  add_dependencies(proxy_crash_test proxy_crash_driver)
  target_compile_definitions(proxy_crash_test
                             PRIVATE LARKSPAN_PROXY_CRASH_DRIVER="$<TARGET_FILE:proxy_crash_driver>")
endif()
