# The panel load tool drives the panel test gateway over real sockets; the
# ws_load_bench script runs it with the gateway built here.
add_executable(ws_load_server ${CMAKE_SOURCE_DIR}/tests/ws/panel_test_server.cc)
target_link_libraries(ws_load_server PRIVATE pelmora_ws pelmora_connectors_command)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/bin/ws_load_bench
  CONTENT "#!/bin/sh\nexec /usr/bin/python3 ${CMAKE_SOURCE_DIR}/bench/ws_load.py --server $<TARGET_FILE:ws_load_server> \"$@\"\n"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
