# Prefix tries against DPDK's rte_lpm / rte_lpm6 (scripts/install-deps.sh --bench).
pkg_check_modules(BENCH_DPDK REQUIRED IMPORTED_TARGET libdpdk)
add_executable(bench_lpctrie ${CMAKE_CURRENT_LIST_DIR}/bench_lpctrie.cpp)
target_include_directories(bench_lpctrie PRIVATE ${CMAKE_SOURCE_DIR}/tests/support ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(bench_lpctrie PRIVATE shm benchmark::benchmark PkgConfig::BENCH_DPDK)
