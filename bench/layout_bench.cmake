# Panels reconnecting at once to a gateway with a large project: their
# layout requests against /healthz and another panel's pings, from outside
# on the Release pelmora-server.
add_executable(layout_bench ${CMAKE_SOURCE_DIR}/bench/layout_bench.cpp)
target_link_libraries(layout_bench PRIVATE pelmora_bench_fanout)
target_compile_definitions(layout_bench PRIVATE PELMORA_SERVER_BINARY="$<TARGET_FILE:pelmora-server>")
add_dependencies(layout_bench pelmora-server)
