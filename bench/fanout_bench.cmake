# Fan-out measured from outside: the Release pelmora-server and mosquitto,
# driven by C++ panels, subscribers and senders over loopback.
file(GLOB fanout_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/fanout/*.cc)
add_executable(fanout_bench ${CMAKE_SOURCE_DIR}/bench/fanout_bench.cpp ${fanout_sources})
target_include_directories(fanout_bench PRIVATE ${CMAKE_SOURCE_DIR}/bench ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(fanout_bench PRIVATE pelmora_ws pelmora_test_panel pelmora_ws_secure pelmora_asio OpenSSL::Crypto)
target_compile_definitions(fanout_bench PRIVATE PELMORA_SERVER_BINARY="$<TARGET_FILE:pelmora-server>")
add_dependencies(fanout_bench pelmora-server)
