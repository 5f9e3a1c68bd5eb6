# The Windows backend and the portable modules it serves, cross-compiled in a build folder of
# their own and run under Wine (run.sh); skipped with one line when the cross tools are missing.
add_test(NAME windows.backend_under_wine
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/run.sh ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/windows)
set_tests_properties(windows.backend_under_wine PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900)
