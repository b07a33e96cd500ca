# Warnings apply to our own targets only; third-party headers come in as system includes.
# They are errors in Debug builds (the dev and asan presets, CI). Optimised builds (Release,
# RelWithDebInfo, what a packager builds) keep them as warnings: g++ 12's flow-based warnings give
# false positives that depend on inlining. One of them fires on every coroutine frame of Boost.Asio
# (-Wmismatched-new-delete: awaitable_frame_base's class operator new pairs with its own operator
# delete, which g++ 12 misreads at -O2), so it is silenced there rather than printed for every file.
add_library(sorvane_warnings INTERFACE)
target_compile_options(sorvane_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow $<$<CONFIG:Debug>:-Werror>
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<CONFIG:Debug>>>:-Wno-mismatched-new-delete>)

# sorvane_library(NAME MODULES a/b c ... [DEPS ...] [PRIVATE_DEPS ...])
# A module is a path below src/ without extension. Modules whose .cpp does not exist yet are
# skipped, so a library can be declared before all of its modules land. A library with no
# sources is an INTERFACE target that only carries its dependencies.
function(sorvane_library name)
  cmake_parse_arguments(A "" "" "MODULES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(sources "")
  foreach(m IN LISTS A_MODULES)
    if(EXISTS ${PROJECT_SOURCE_DIR}/src/${m}.cpp)
      list(APPEND sources ${PROJECT_SOURCE_DIR}/src/${m}.cpp)
    endif()
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE sorvane_warnings ${A_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# sorvane_test(NAME LABEL label SOURCES glob... [DEPS ...] [SERIAL])
# One GoogleTest executable; SOURCES are globs below tests/. Nothing is created while no file matches.
# SERIAL runs its tests alone, for tests that measure a real-time path (a sound server) and would be
# starved by the rest of a parallel run.
function(sorvane_test name)
  cmake_parse_arguments(A "SERIAL" "LABEL" "SOURCES;DEPS" ${ARGN})
  set(files "")
  foreach(g IN LISTS A_SOURCES)
    file(GLOB matched CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${g})
    list(APPEND files ${matched})
  endforeach()
  if(NOT files)
    return()
  endif()
  add_executable(${name} ${files})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main sorvane_warnings)
  target_compile_definitions(${name} PRIVATE SORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}"
                                              SORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set(serial FALSE)
  if(A_SERIAL)
    set(serial TRUE)
  endif()
  # A sanitizer build runs several times slower: the heaviest decoder tests need more than ctest's
  # default of 300 s there.
  set(timeout 300)
  if(SORVANE_SANITIZE)
    set(timeout 1200)
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS ${A_LABEL} RUN_SERIAL ${serial} TIMEOUT ${timeout}
                       DISCOVERY_TIMEOUT 120)
endfunction()
