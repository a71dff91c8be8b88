# A stand-in for pelmora-server in the broker tests: it accepts the two
# hidden broker-child options and can also act as a small gateway.
add_executable(broker_test_helper ${CMAKE_SOURCE_DIR}/tests/mqtt_broker/helper_main.cc)
target_link_libraries(broker_test_helper PRIVATE pelmora_mqtt_broker)
if(TARGET pelmora_mqtt_broker_tests)
  add_dependencies(pelmora_mqtt_broker_tests broker_test_helper)
endif()
