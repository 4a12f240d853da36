# str_to_cidr on arbitrary text. The parser's sources are compiled into the
# target so that the fuzzer sees coverage inside them.
add_fuzz_target(str_to_cidr ${CMAKE_CURRENT_LIST_DIR}/fuzz_str_to_cidr.cpp
                ${CMAKE_SOURCE_DIR}/shm/shm_inet.cpp ${CMAKE_SOURCE_DIR}/shm/shm_util.cpp)
target_include_directories(fuzz_str_to_cidr PRIVATE ${CMAKE_SOURCE_DIR}/shm)
