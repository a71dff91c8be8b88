add_executable(mqtt_connector_bench ${CMAKE_SOURCE_DIR}/bench/mqtt_connector_bench.cpp)
target_include_directories(mqtt_connector_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/connectors/mqtt ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(mqtt_connector_bench PRIVATE pelmora_connectors_mqtt benchmark::benchmark_main)
