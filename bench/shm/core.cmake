add_executable(bench_core ${CMAKE_CURRENT_LIST_DIR}/bench_core.cpp)
target_include_directories(bench_core PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
target_link_libraries(bench_core PRIVATE shm benchmark::benchmark)
