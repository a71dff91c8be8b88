# The panel end-to-end suite: a small test gateway driven by an independent
# Python panel client over real sockets.
add_executable(panel_test_server ${CMAKE_SOURCE_DIR}/tests/ws/panel_test_server.cc)
target_link_libraries(panel_test_server PRIVATE pelmora_ws pelmora_connectors_command)
add_test(NAME ws_e2e
  COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_SOURCE_DIR}/tests/ws/e2e)
set_tests_properties(ws_e2e PROPERTIES
  TIMEOUT 300
  ENVIRONMENT "PELMORA_WS_TEST_SERVER=$<TARGET_FILE:panel_test_server>;PYTHONDONTWRITEBYTECODE=1")
