# vo_library(NAME DIR DEPS...): one library from the .cc files directly in DIR.
# Sources are globbed so that a new file needs no edit here.
function(vo_library name dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cc$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARGN})
    if(VO_TSAN)
      set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# The seconds a test program may take to list its tests before ctest runs them
# (CMake's default, 5, is too short for a sanitised program started beside a
# build and the e2e suite on two busy cores).
set(VO_DISCOVERY_TIMEOUT 120)

# vo_unit_tests(NAME DIR DEPS...): one GoogleTest executable from the .cc files in DIR,
# each test registered with ctest under the label "unit". Files ending in _stress.cc
# are the concurrency stress tests: they build only in the thread-sanitised tree,
# under the label "tsan".
function(vo_unit_tests name dir)
  file(GLOB all CONFIGURE_DEPENDS ${dir}/*.cc)
  set(unit "")
  set(stress "")
  foreach(f ${all})
    if(f MATCHES "_stress\\.cc$")
      list(APPEND stress ${f})
    else()
      list(APPEND unit ${f})
    endif()
  endforeach()
  if(VO_TSAN)
    if(stress)
      add_executable(${name}_stress ${stress})
      target_link_libraries(${name}_stress PRIVATE ${ARGN} GTest::gmock GTest::gtest_main)
      target_include_directories(${name}_stress PRIVATE ${CMAKE_SOURCE_DIR}/tests/unit ${CMAKE_SOURCE_DIR}/tests)
      gtest_discover_tests(${name}_stress DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${VO_DISCOVERY_TIMEOUT}
                           PROPERTIES LABELS tsan TIMEOUT 600)
    endif()
  elseif(unit)
    add_executable(${name} ${unit})
    # In a unity build each test program is one batch: its files share the
    # test framework's, JSON for Modern C++'s and the fakes' template instances,
    # whose code generation is most of a test file's compiler time.
    set_target_properties(${name} PROPERTIES UNITY_BUILD_BATCH_SIZE 0)
    target_link_libraries(${name} PRIVATE ${ARGN} GTest::gmock GTest::gtest_main)
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/unit ${CMAKE_SOURCE_DIR}/tests)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${VO_DISCOVERY_TIMEOUT}
                         PROPERTIES LABELS unit TIMEOUT 300
                         ENVIRONMENT "VO_TEST_DATA=${CMAKE_SOURCE_DIR}/tests/unit/data")
    # unit_tests: every unit test program, without the server and the drivers.
    if(NOT TARGET unit_tests)
      add_custom_target(unit_tests)
    endif()
    add_dependencies(unit_tests ${name})
  endif()
endfunction()
