add_executable(engine_bench ${CMAKE_SOURCE_DIR}/bench/engine_bench.cpp)
target_link_libraries(engine_bench PRIVATE pelmora_event benchmark::benchmark_main)
