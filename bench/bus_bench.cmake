add_executable(bus_bench ${CMAKE_SOURCE_DIR}/bench/bus_bench.cpp)
target_link_libraries(bus_bench PRIVATE pelmora_ws_hub pelmora_bus benchmark::benchmark_main)
