# The netguard tests that start the stand-in kernel copy the built program into their data
# folder, as the installed kernel would lie there; those that talk to other programs'
# controllers run small cpp-httplib servers.
foreach(_test launch_test service_kernel_test)
  if(TARGET ${_test})
    add_dependencies(${_test} larkspan-stand-in-kernel)
    target_compile_definitions(${_test} PRIVATE
                               LARKSPAN_STAND_IN_KERNEL="$<TARGET_FILE:larkspan-stand-in-kernel>")
  endif()
endforeach()
if(TARGET foreign_tun_test)
  target_link_libraries(foreign_tun_test PRIVATE PkgConfig::HTTPLIB)
endif()
