# Fan-out measured from outside: the Release pelmora-server and mosquitto
# (plain and TLS WebSockets), driven by C++ panels, subscribers and senders
# over loopback. The clients, servers and records are a library the layout
# benchmark shares.
file(GLOB fanout_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/fanout/*.cc)
add_library(pelmora_bench_fanout STATIC ${fanout_sources})
target_include_directories(pelmora_bench_fanout PUBLIC ${CMAKE_SOURCE_DIR}/bench ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(pelmora_bench_fanout PUBLIC pelmora_ws pelmora_test_panel pelmora_ws_secure pelmora_asio
  OpenSSL::SSL OpenSSL::Crypto)
add_executable(fanout_bench ${CMAKE_SOURCE_DIR}/bench/fanout_bench.cpp)
target_link_libraries(fanout_bench PRIVATE pelmora_bench_fanout)
target_compile_definitions(fanout_bench PRIVATE PELMORA_SERVER_BINARY="$<TARGET_FILE:pelmora-server>")
add_dependencies(fanout_bench pelmora-server)
