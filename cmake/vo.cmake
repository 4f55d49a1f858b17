# Build speed: the heavy third-party headers (the standard library's, JSON for
# Modern C++, and in the server's network side Boost.Beast and Asio; GoogleTest
# and GoogleMock in the tests) are precompiled once per tree, and each library
# and test program is compiled in batches of its files (unity build). Both only
# change how the same sources are compiled. The check that every header of src/
# still compiles on its own, without either, is the target check_headers; a
# tree configured with -DVO_PCH=OFF -DVO_UNITY=OFF compiles every file alone.
option(VO_PCH "Precompile the heavy third-party headers" ON)
option(VO_UNITY "Compile the files of each library and test program in batches" ON)
set(VO_UNITY_BATCH 8 CACHE STRING "Files per batch of a unity build")

# vo_pch(NAME LINKS... HEADERS HEADERS...): a target whose only work is the
# precompiled header of HEADERS, compiled with the usage requirements of LINKS;
# the libraries and test programs reuse it (vo_fast_build), so each is
# compiled once per tree. A target that reuses one must have the same compile
# flags: GCC and clang refuse a header built with others (CMake adds
# -Winvalid-pch, an error with VO_WERROR).
function(vo_pch name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LINKS;HEADERS")
  if(NOT VO_PCH)
    return()
  endif()
  set(empty ${CMAKE_BINARY_DIR}/generated/pch_empty.cc)
  if(NOT EXISTS ${empty})
    file(WRITE ${empty} "")
  endif()
  add_library(${name} STATIC EXCLUDE_FROM_ALL ${empty})
  target_link_libraries(${name} PRIVATE ${arg_LINKS})
  target_precompile_headers(${name} PRIVATE ${arg_HEADERS})
endfunction()

set(VO_PCH_STD <algorithm> <atomic> <chrono> <cstdint> <functional> <map>
    <memory> <mutex> <optional> <set> <string> <string_view> <thread> <utility>
    <vector> <nlohmann/json.hpp>)
set(VO_PCH_NET <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp>
    <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/beast/core.hpp>
    <boost/beast/http.hpp> <boost/beast/websocket.hpp>)
# What every library's files are compiled with: RE2's flags (-pthread, which
# defines _REENTRANT) reach every layer through vo_core.
set(VO_PCH_LINKS Threads::Threads nlohmann_json::nlohmann_json Boost::headers PkgConfig::RE2)
vo_pch(vo_pch_lib LINKS ${VO_PCH_LINKS} HEADERS ${VO_PCH_STD})
vo_pch(vo_pch_net LINKS ${VO_PCH_LINKS} HEADERS ${VO_PCH_STD} ${VO_PCH_NET})

# vo_pch_of(LAYER VAR): the precompiled header a layer's files use: vo_pch_lib
# for the layers below the server, vo_pch_net for the server and every layer
# above it, whose files see Beast's HTTP messages through the hub's header.
function(vo_pch_of layer var)
  if(layer MATCHES "^(core|host|store)$")
    set(${var} vo_pch_lib PARENT_SCOPE)
  else()
    set(${var} vo_pch_net PARENT_SCOPE)
  endif()
endfunction()

# Files compiled on their own in a unity build: db.cc and jwt.cc hold classes
# with members of types from their anonymous namespace, which GCC refuses
# (-Wsubobject-linkage) in a file included by another; create.cc and
# lifecycle.cc each define their own lxd_has.
set(VO_UNITY_ALONE store/db.cc auth/jwt.cc tenants/lifecycle.cc)

# vo_fast_build(TARGET PCH): TARGET reuses the precompiled header of PCH (a
# vo_pch_* target) and is compiled in batches.
function(vo_fast_build target pch)
  if(VO_PCH)
    target_precompile_headers(${target} REUSE_FROM ${pch})
  endif()
  if(VO_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VO_UNITY_BATCH})
  endif()
endfunction()

# vo_library(NAME DIR DEPS...): one library from the .cc files directly in DIR.
# Sources are globbed so that a new file needs no edit here.
function(vo_library name dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cc)
  vo_pch_of(${dir} pch)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cc$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARGN})
    # Each header compiled on its own, without the precompiled header and
    # outside any batch, by the target check_headers (not part of all).
    file(GLOB hdrs CONFIGURE_DEPENDS ${dir}/*.h)
    if(hdrs)
      target_sources(${name} PUBLIC FILE_SET HEADERS BASE_DIRS ${CMAKE_SOURCE_DIR}/src FILES ${hdrs})
      set_target_properties(${name} PROPERTIES VERIFY_INTERFACE_HEADER_SETS ON)
    endif()
    vo_fast_build(${name} ${pch})
    foreach(f ${VO_UNITY_ALONE})
      if(f MATCHES "^${dir}/")
        set_source_files_properties(${f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
    if(VO_TSAN)
      set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# vo_unit_tests(NAME DIR DEPS...): one GoogleTest executable from the .cc files in DIR,
# each test registered with ctest under the label "unit". Files ending in _stress.cc
# are the concurrency stress tests: they build only in the thread-sanitised tree,
# under the label "tsan".
function(vo_unit_tests name dir)
  file(GLOB all CONFIGURE_DEPENDS ${dir}/*.cc)
  get_filename_component(layer ${dir} NAME)
  vo_pch_of(${layer} pch)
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
      vo_fast_build(${name}_stress ${pch}_test)
      target_include_directories(${name}_stress PRIVATE ${CMAKE_SOURCE_DIR}/tests/unit ${CMAKE_SOURCE_DIR}/tests)
      gtest_discover_tests(${name}_stress DISCOVERY_MODE PRE_TEST PROPERTIES LABELS tsan TIMEOUT 600)
    endif()
  elseif(unit)
    add_executable(${name} ${unit})
    target_link_libraries(${name} PRIVATE ${ARGN} GTest::gmock GTest::gtest_main)
    vo_fast_build(${name} ${pch}_test)
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/unit ${CMAKE_SOURCE_DIR}/tests)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                         PROPERTIES LABELS unit TIMEOUT 300
                         ENVIRONMENT "VO_TEST_DATA=${CMAKE_SOURCE_DIR}/tests/unit/data")
  endif()
endfunction()
