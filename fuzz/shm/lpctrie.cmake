# Both prefix tries driven by fuzz input and compared with a brute-force
# longest-prefix match. The shm sources are compiled into the target so
# that the fuzzer sees coverage inside the trie and the allocator.
file(GLOB FUZZ_TRIE_SHM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/shm/*.cpp)
add_fuzz_target(lpctrie ${CMAKE_CURRENT_LIST_DIR}/fuzz_lpctrie.cpp ${FUZZ_TRIE_SHM_SOURCES})
target_include_directories(fuzz_lpctrie PRIVATE ${CMAKE_SOURCE_DIR}/shm ${CMAKE_SOURCE_DIR}/tests/support)
pkg_check_modules(FUZZ_TRIE_YAML REQUIRED IMPORTED_TARGET yaml-0.1)
target_link_libraries(fuzz_lpctrie PRIVATE PkgConfig::FUZZ_TRIE_YAML)
