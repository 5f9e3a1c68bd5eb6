# The stand-in kernel's integration test talks to the real child process over loopback, inside a
# network namespace of its own (the test enters it before main; it needs root or CAP_SYS_ADMIN).
if(TARGET stand_in_kernel_test)
  target_link_libraries(stand_in_kernel_test PRIVATE PkgConfig::HTTPLIB CURL::libcurl)
endif()

# The kernel runtime's tests share one fixture (the stand-in as a child, fake controllers and
# services); a program that links it enters its own network namespace before main.
foreach(_test controller_test status_test readiness_test delay_test_test exit_probe_test
              mode_switch_test kernel_commands_test disconnect_test connect_test)
  if(TARGET ${_test})
    target_sources(${_test} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/kernel_fixture.cc
                                    ${CMAKE_CURRENT_LIST_DIR}/stand_in_install.cc)
    target_link_libraries(${_test} PRIVATE PkgConfig::HTTPLIB)
  endif()
endforeach()
