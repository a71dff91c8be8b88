# Fuzz targets: tests/fuzz/<name>_fuzz.cc, each one LLVMFuzzerTestOneInput
# over the real library code. The fuzz build (PELMORA_FUZZ, clang) links
# each with libFuzzer as fuzz_<name> (all of them: target fuzz_targets); the
# test build links each with the replay driver as fuzz_<name>_replay, and
# the CTest test fuzz_replay_<name> runs every file of its seed corpus
# (corpus/<name>/) and of its kept crash inputs (regressions/<name>/) once.
include_guard(GLOBAL)

set(PELMORA_FUZZ_DIR ${CMAKE_SOURCE_DIR}/tests/fuzz)

if(PELMORA_FUZZ)
  add_custom_target(fuzz_targets)
else()
  add_library(pelmora_fuzz_replay STATIC ${PELMORA_FUZZ_DIR}/replay_main.cc)
  target_include_directories(pelmora_fuzz_replay PRIVATE ${CMAKE_SOURCE_DIR}/tests)
endif()

# pelmora_fuzz_target(NAME libraries...)
function(pelmora_fuzz_target name)
  set(src ${PELMORA_FUZZ_DIR}/${name}_fuzz.cc)
  if(PELMORA_FUZZ)
    set(exe fuzz_${name})
    add_executable(${exe} ${src})
    target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz_targets ${exe})
  else()
    set(exe fuzz_${name}_replay)
    add_executable(${exe} ${src})
    target_link_libraries(${exe} PRIVATE pelmora_fuzz_replay)
    add_test(NAME fuzz_replay_${name}
      COMMAND ${exe} ${PELMORA_FUZZ_DIR}/corpus/${name} ${PELMORA_FUZZ_DIR}/regressions/${name})
  endif()
  target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${exe} PRIVATE PELMORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_link_libraries(${exe} PRIVATE ${ARGN})
endfunction()

pelmora_fuzz_target(json pelmora_common)
pelmora_fuzz_target(config pelmora_config)
pelmora_fuzz_target(dotenv pelmora_config)
pelmora_fuzz_target(project pelmora_event)
pelmora_fuzz_target(base64 pelmora_ws_secure)
pelmora_fuzz_target(secure pelmora_ws_secure)
pelmora_fuzz_target(panel_router pelmora_ws)
pelmora_fuzz_target(tcp pelmora_connectors_tcp)
pelmora_fuzz_target(mqtt pelmora_connectors_mqtt)
pelmora_fuzz_target(http_path pelmora_http)
pelmora_fuzz_target(http_session pelmora_http)
pelmora_fuzz_target(admin_settings pelmora_admin)
pelmora_fuzz_target(restart_command pelmora_admin)
pelmora_fuzz_target(bearer pelmora_admin)
pelmora_fuzz_target(multipart pelmora_admin)
pelmora_fuzz_target(archive pelmora_admin_storage)
