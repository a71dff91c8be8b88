add_executable(tcp_connector_bench ${CMAKE_SOURCE_DIR}/bench/tcp_connector_bench.cpp)
target_include_directories(tcp_connector_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/connectors/tcp ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(tcp_connector_bench PRIVATE pelmora_connectors_tcp GTest::gtest benchmark::benchmark_main)
