# The storage engine of the modem log daemon: diagnostic frames, the dated log
# tree, media choice, the buffered writer and its I/O threads, transactions
# and file conveyance. Included from this folder's CMakeLists.txt.

find_package(Threads REQUIRED)

target_sources(modemlog PRIVATE
  src/concurrent_queue.h
  src/convey_unit_base.cpp
  src/convey_workshop.cpp
  src/copy_dir_to_dir_unit.cpp
  src/copy_to_log_file.cpp
  src/cp_directory.cpp
  src/cp_set_directory.cpp
  src/cp_storage.cpp
  src/diag_frame.cpp
  src/global_trans_manager.cpp
  src/io_channel.cpp
  src/io_scheduler.cpp
  src/log_file.cpp
  src/media_stor_check.cpp
  src/media_storage.cpp
  src/storage_manager.cpp
  src/trans_disable_log.cpp
  src/trans_enable_log.cpp
  src/trans_log_collect.cpp
  src/trans_log_convey.cpp
  src/transaction.cpp
  src/uevent_monitor.cpp
  src/write_to_log_file.cpp
)
target_link_libraries(modemlog PUBLIC platform_statvfs platform_uevent Threads::Threads)

# Developer probe of the storage engine (test support).
add_executable(modemlog_probe tests/modemlog_probe.cpp)
target_link_libraries(modemlog_probe PRIVATE modemlog)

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
add_executable(modemlog_storage_bench bench/storage_bench.cpp)
target_link_libraries(modemlog_storage_bench PRIVATE modemlog platform_testing benchmark::benchmark)

# Intake of a log device by dravmodem as a process against `cat` on the same
# bytes (Google Benchmark; not a test).
add_executable(modemlog_daemon_bench bench/daemon_bench.cpp)
target_link_libraries(modemlog_daemon_bench PRIVATE modemlog platform_testing platform_sockets benchmark::benchmark)
add_dependencies(modemlog_daemon_bench dravmodem phone_sim)
target_compile_definitions(modemlog_daemon_bench PRIVATE
  DRAVMODEM_PATH="$<TARGET_FILE:dravmodem>"
  PHONE_SIM_PATH="$<TARGET_FILE:phone_sim>")
