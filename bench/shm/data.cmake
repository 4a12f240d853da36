add_executable(bench_data ${CMAKE_CURRENT_LIST_DIR}/bench_data.cpp)
target_include_directories(bench_data PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
target_link_libraries(bench_data PRIVATE shm benchmark::benchmark)
