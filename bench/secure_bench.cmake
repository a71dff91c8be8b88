add_executable(secure_bench ${CMAKE_SOURCE_DIR}/bench/secure_bench.cpp)
target_link_libraries(secure_bench PRIVATE pelmora_ws_secure benchmark::benchmark_main)
