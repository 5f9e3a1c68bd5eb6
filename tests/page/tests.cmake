# The page's tests: node's test runner for its pure helpers, and Playwright with Debian's
# chromium for its screens, against a scripted bridge and, through the page host, against the
# real native side and the fake panel program (native.test.mjs). The screens are tested on the
# page that the build puts into the asset table (src/shell builds it into its own binary
# folder), so the page is not built a second time; screenshots go to <build>/artifacts/page.
find_program(LARKSPAN_NODE node REQUIRED)
find_program(LARKSPAN_CHROMIUM chromium REQUIRED)

add_test(NAME page_helpers
         COMMAND ${LARKSPAN_NODE} --test web/test/
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})

add_test(NAME page_screens
         COMMAND ${LARKSPAN_NODE} --test web/e2e/
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(page_screens PROPERTIES
  TIMEOUT 300
  ENVIRONMENT "PAGE_HOST=$<TARGET_FILE:larkspan-page-host>;FAKE_PANEL=$<TARGET_FILE:larkspan-fake-panel>;PAGE_DIR=${CMAKE_BINARY_DIR}/src/shell/page;ARTIFACT_DIR=${CMAKE_BINARY_DIR}/artifacts/page;CHROMIUM=${LARKSPAN_CHROMIUM}")
