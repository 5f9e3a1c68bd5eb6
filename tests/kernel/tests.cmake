# The stand-in kernel's integration test talks to the real child process over loopback, inside a
# network namespace of its own (the test enters it before main; it needs root or CAP_SYS_ADMIN).
if(TARGET stand_in_kernel_test)
  target_link_libraries(stand_in_kernel_test PRIVATE PkgConfig::HTTPLIB CURL::libcurl)
endif()
