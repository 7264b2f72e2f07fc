# Tests and benchmarks of the modem log daemon's storage engine
# (src/storage). Included from this folder's CMakeLists.txt.

project_add_gtest(modemlog_storage_tests
  SOURCES
    tests/diag_frame_test.cpp
    tests/log_tree_test.cpp
    tests/transaction_test.cpp
  LIBS modemlog platform_testing)

# Units that run threads: also built with ThreadSanitizer.
project_add_gtest(modemlog_storage_thread_tests
  SOURCES
    tests/cp_storage_test.cpp
    tests/media_switch_test.cpp
    tests/convey_test.cpp
  LIBS modemlog platform_testing
  LABELS threads)

project_add_gtest(modemlog_probe_tests
  SOURCES tests/probe_test.cpp
  LIBS platform_testing)
add_dependencies(modemlog_probe_tests modemlog_probe)
target_compile_definitions(modemlog_probe_tests PRIVATE MODEMLOG_PROBE_PATH="$<TARGET_FILE:modemlog_probe>")

# Throughput of the data path (Google Benchmark; not a test).
project_add_program(modemlog_storage_bench bench/storage_bench.cpp)
target_link_libraries(modemlog_storage_bench PRIVATE modemlog platform_testing platform_bench)

# Intake of a log device by dravmodem as a process against `cat` on the same
# bytes (Google Benchmark; not a test).
project_add_program(modemlog_daemon_bench bench/daemon_bench.cpp)
target_link_libraries(modemlog_daemon_bench PRIVATE modemlog platform_testing platform_sockets platform_bench
  platform_tool_io)
add_dependencies(modemlog_daemon_bench dravmodem phone_sim)
target_compile_definitions(modemlog_daemon_bench PRIVATE
  DRAVMODEM_PATH="$<TARGET_FILE:dravmodem>"
  PHONE_SIM_PATH="$<TARGET_FILE:phone_sim>")
