# load_data on arbitrary bytes. The shm sources are compiled into the
# target itself so that the fuzzer sees coverage inside the library.
file(GLOB FUZZ_DATA_SHM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/shm/*.cpp)
add_fuzz_target(load_data ${CMAKE_CURRENT_LIST_DIR}/fuzz_load_data.cpp ${FUZZ_DATA_SHM_SOURCES})
target_include_directories(fuzz_load_data PRIVATE ${CMAKE_SOURCE_DIR}/shm
                           ${CMAKE_SOURCE_DIR}/tests/support ${CMAKE_SOURCE_DIR}/tests/shm)
pkg_check_modules(FUZZ_DATA_YAML REQUIRED IMPORTED_TARGET yaml-0.1)
target_link_libraries(fuzz_load_data PRIVATE PkgConfig::FUZZ_DATA_YAML)
