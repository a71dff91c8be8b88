# Most of a build's time goes to generating the same Asio, Beast and JSON
# template code in every translation unit: a unity build makes it once per
# batch of sources instead (docs/architecture.md, "Building").
option(PELMORA_UNITY "Build each library and test binary in unity batches" ON)
set(PELMORA_UNITY_BATCH 8 CACHE STRING "Sources per unity batch")
function(pelmora_unity target)
  if(PELMORA_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${PELMORA_UNITY_BATCH})
    # A coroutine frame of an included source is taken for a header's type.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# The heavy third-party headers, parsed once per build into one precompiled
# header that every library reuses (pelmora_pch_lib) and one more with
# GoogleTest for the test binaries (pelmora_pch_test). Reuse needs the same
# compile flags; the targets differ only in definitions the headers do not
# read. Sources with definitions of their own (a 64-bit time_t) skip it.
option(PELMORA_PCH "Precompile the heavy third-party headers" ON)
set(PELMORA_PCH_HEADERS
  <algorithm> <chrono> <functional> <map> <memory> <optional> <string> <string_view> <unordered_map> <vector>
  <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/experimental/awaitable_operators.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp>
  <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp> <boost/asio/write.hpp>
  <boost/beast/core.hpp> <boost/beast/http.hpp> <boost/beast/websocket.hpp>
  <nlohmann/json.hpp>)

function(pelmora_pch_base name)
  file(WRITE ${CMAKE_BINARY_DIR}/${name}.cc "// The precompiled header's own translation unit.\n")
  add_library(${name} OBJECT ${CMAKE_BINARY_DIR}/${name}.cc)
  target_precompile_headers(${name} PRIVATE ${PELMORA_PCH_HEADERS} ${ARGN})
endfunction()

# pelmora_pch(TARGET lib|test): TARGET reuses that kind's precompiled header.
function(pelmora_pch target kind)
  if(NOT PELMORA_PCH)
    return()
  endif()
  if(NOT TARGET pelmora_pch_${kind})
    if(kind STREQUAL "test")
      pelmora_pch_base(pelmora_pch_test <gmock/gmock.h> <gtest/gtest.h>)
      target_link_libraries(pelmora_pch_test PRIVATE pelmora_asio nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
    else()
      pelmora_pch_base(pelmora_pch_lib)
      target_link_libraries(pelmora_pch_lib PRIVATE pelmora_asio nlohmann_json::nlohmann_json)
    endif()
  endif()
  target_precompile_headers(${target} REUSE_FROM pelmora_pch_${kind})
endfunction()

# pelmora_library(NAME DIR [EXCLUDE dirs...] DEPS ...): one static library per subsystem, built
# from every .cc below DIR. A directory without sources yet gives an INTERFACE
# library so dependants still configure.
# Sources under a directory listed after EXCLUDE belong to another library.
function(pelmora_library name dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "EXCLUDE;DEPS")
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${dir}/*.cc)
  foreach(ex ${arg_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/src/${ex}/")
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    pelmora_unity(${name})
    # Libraries on Asio (directly or through another) take the precompiled
    # header; the few without it stay without.
    get_property(asio_users GLOBAL PROPERTY PELMORA_ASIO_USERS)
    set(on_asio OFF)
    foreach(dep ${arg_DEPS})
      if(dep STREQUAL "pelmora_asio" OR dep IN_LIST asio_users)
        set(on_asio ON)
      endif()
    endforeach()
    if(on_asio)
      set_property(GLOBAL APPEND PROPERTY PELMORA_ASIO_USERS ${name})
      pelmora_pch(${name} lib)
    endif()
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${arg_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${arg_DEPS})
  endif()
  # Whose headers are whose, for the include check below.
  set_target_properties(${name} PROPERTIES PELMORA_OWNS "${dir}" PELMORA_EXCLUDE "${arg_EXCLUDE}")
endfunction()

# pelmora_test(NAME DIR [EXCLUDE dirs...] DEPS ...): one GoogleTest binary from tests/DIR/*.cc.
function(pelmora_test name dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "EXCLUDE;DEPS")
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${dir}/*_test.cc)
  foreach(ex ${arg_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/tests/${ex}/")
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  pelmora_unity(${name})
  pelmora_pch(${name} test)
  # The precompiled header brings Asio's declarations to every test.
  target_link_libraries(${name} PRIVATE pelmora_asio)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${arg_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    PELMORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    PELMORA_BINARY_DIR="${CMAKE_BINARY_DIR}"
    PELMORA_TEST_MOSQUITTO="${PELMORA_TEST_MOSQUITTO}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "NO_COLOR=1")
endfunction()

# The include check: every library publishes all of src/, so only this keeps
# a file from using headers of a library its target does not link. Once
# every target exists, the graph as CMake has it (each target's sources and
# links, and the folder each pelmora_library owns) goes to
# library_graph.json; cmake/check_library_graph.py reads it and the sources,
# no build needed (docs/architecture.md, "Conventions").
function(pelmora_graph_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    pelmora_graph_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(pelmora_graph_json_string out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

function(pelmora_graph_json_list out)
  set(items "")
  foreach(item ${ARGN})
    pelmora_graph_json_string(item "${item}")
    list(APPEND items "${item}")
  endforeach()
  list(JOIN items ", " items)
  set(${out} "[${items}]" PARENT_SCOPE)
endfunction()

function(pelmora_write_library_graph)
  pelmora_graph_targets(${CMAKE_SOURCE_DIR} targets)
  set(entries "")
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "UTILITY" OR type STREQUAL "GLOBAL_TARGET")
      continue()
    endif()
    set(fields "")
    foreach(prop SOURCE_DIR SOURCES LINK_LIBRARIES INTERFACE_LINK_LIBRARIES PELMORA_OWNS PELMORA_EXCLUDE)
      get_target_property(value ${t} ${prop})
      if(NOT value)
        set(value "")
      endif()
      pelmora_graph_json_list(json ${value})
      string(TOLOWER ${prop} key)
      list(APPEND fields "\"${key}\": ${json}")
    endforeach()
    list(JOIN fields ", " fields)
    list(APPEND entries "    \"${t}\": {\"type\": \"${type}\", ${fields}}")
  endforeach()
  list(JOIN entries ",\n" entries)
  pelmora_graph_json_string(root "${CMAKE_SOURCE_DIR}")
  file(WRITE ${CMAKE_BINARY_DIR}/library_graph.json
    "{\n  \"source_dir\": ${root},\n  \"targets\": {\n${entries}\n  }\n}\n")
  if(PELMORA_TESTS)
    add_test(NAME library_graph
      COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/cmake/check_library_graph.py ${CMAKE_BINARY_DIR}/library_graph.json)
    add_test(NAME library_graph_checker
      COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_SOURCE_DIR}/tests/library_graph)
    set_tests_properties(library_graph_checker PROPERTIES ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL pelmora_write_library_graph)
