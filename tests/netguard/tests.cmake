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
# The netguard tests that start the stand-in kernel copy the built program into their data
# folder, as the installed kernel would lie there; those that talk to other programs'
# controllers run small cpp-httplib servers.
foreach(_test launch_test service_kernel_test preflight_test)
  if(TARGET ${_test})
    add_dependencies(${_test} larkspan-stand-in-kernel)
    target_compile_definitions(${_test} PRIVATE
                               LARKSPAN_STAND_IN_KERNEL="$<TARGET_FILE:larkspan-stand-in-kernel>")
  endif()
endforeach()
foreach(_test foreign_tun_test preflight_test)
  if(TARGET ${_test})
    target_link_libraries(${_test} PRIVATE PkgConfig::HTTPLIB)
  endif()
endforeach()
