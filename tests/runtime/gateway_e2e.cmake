# The real gateway binary driven end to end (start-up line, embedded broker,
# signals and failures) by a Python suite.
add_test(NAME gateway_e2e
  COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_SOURCE_DIR}/tests/runtime/e2e)
set_tests_properties(gateway_e2e PROPERTIES
  TIMEOUT 300
  ENVIRONMENT "PELMORA_SERVER=$<TARGET_FILE:pelmora-server>;PELMORA_TEST_MOSQUITTO=${PELMORA_TEST_MOSQUITTO};PYTHONDONTWRITEBYTECODE=1")
