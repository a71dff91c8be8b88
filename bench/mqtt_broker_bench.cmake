add_executable(mqtt_broker_bench ${CMAKE_SOURCE_DIR}/bench/mqtt_broker_bench.cpp)
target_link_libraries(mqtt_broker_bench PRIVATE pelmora_mqtt_broker benchmark::benchmark)
