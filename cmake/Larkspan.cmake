# Shared build rules for the project's own targets.

# The vptr check stays off: the program's instrumented copies of libstdc++'s weak template
# functions (shared_ptr's release among them) interpose over WebKit's own, and then check
# WebKit's objects against our type information, which reports errors that are not there.
if(LARKSPAN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr)
endif()

# Warnings are errors for our own code only; generated and third-party code is left alone.
# GCC 12 at -O3 reports -Wrestrict for `"literal" + std::string` inside libstdc++'s own
# inlined copy, and -Wmaybe-uninitialized for std::string members of aggregates in local
# tables (known false positives of that release), so an optimised build would fail on correct
# code: the first is off and the second only warns, for GCC before 13.
function(larkspan_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
                                           -Wno-missing-field-initializers)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict -Wno-error=maybe-uninitialized)
  endif()
endfunction()

# A library made of every .cc file of one folder (tests live under tests/).
function(larkspan_library target dir)
  file(GLOB _sources CONFIGURE_DEPENDS ${dir}/*.cc)
  add_library(${target} STATIC ${_sources})
  larkspan_warnings(${target})
endfunction()
