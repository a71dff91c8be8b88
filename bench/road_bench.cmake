add_executable(road_bench ${CMAKE_SOURCE_DIR}/bench/road_bench.cpp)
target_link_libraries(road_bench PRIVATE pelmora_panel_road pelmora_core benchmark::benchmark_main)
