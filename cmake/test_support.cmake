# What the tests, the benchmarks and the fuzzers share, compiled once for
# all of them rather than once in each program:
#  - test_sim starts adapter-sim (tests/sim_process.h; in the Windows build,
#    the Linux build's adapter-sim, reached as COM8 of the Wine prefix);
#  - test_fake_port is the serial line with a virtual clock;
#  - on Linux with the tests, test_process runs sw40913-cli and other
#    programs as processes, test_pg starts a throwaway PostgreSQL server,
#    test_web is the line page's web client and headless Chromium, and
#    test_guest boots a QEMU guest with Linux's own USB serial driver.
add_library(test_sim STATIC ${sim_process})
target_include_directories(test_sim PUBLIC ${PROJECT_SOURCE_DIR})

add_library(test_fake_port STATIC tests/fake_port.cpp)
target_link_libraries(test_fake_port PUBLIC devlink)

if(NOT WIN32 AND SW40913_TESTS)
  add_library(test_process STATIC tests/cli_process.cpp)
  target_link_libraries(test_process PUBLIC GTest::gtest)
  target_include_directories(test_process PUBLIC ${PROJECT_SOURCE_DIR})

  # Debian's PostgreSQL server programs (initdb, pg_ctl, pg_basebackup),
  # whichever version is installed; a link to pg_ctl on the PATH leads to
  # their folder.
  file(GLOB postgres_bin_folders /usr/lib/postgresql/*/bin)
  find_program(PG_CTL_PROGRAM pg_ctl PATHS ${postgres_bin_folders} REQUIRED)
  file(REAL_PATH ${PG_CTL_PROGRAM} pg_ctl_file)
  get_filename_component(postgres_bin ${pg_ctl_file} DIRECTORY)
  find_package(PostgreSQL REQUIRED)
  add_library(test_pg STATIC tests/pg_server.cpp tests/test_ca.cpp)
  target_link_libraries(test_pg PUBLIC test_process PostgreSQL::PostgreSQL)
  find_program(OPENSSL_PROGRAM openssl REQUIRED)
  target_compile_definitions(test_pg PRIVATE PG_BIN="${postgres_bin}" OPENSSL_PROGRAM="${OPENSSL_PROGRAM}")

  find_package(Boost 1.74 REQUIRED)
  add_library(test_web STATIC tests/web_client.cpp)
  target_link_libraries(test_web PUBLIC test_pg linedb Boost::headers)
  target_compile_definitions(test_web PRIVATE SW40913_CLI="$<TARGET_FILE:sw40913-cli>")
  # Asio's fences, as for db serve (line/web).
  target_compile_options(test_web PRIVATE "$<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>")
  add_dependencies(test_web sw40913-cli)

  add_library(test_guest STATIC tests/guest_vm.cpp)
  target_link_libraries(test_guest PUBLIC test_process nlohmann_json::nlohmann_json)
  target_compile_definitions(test_guest PRIVATE SW40913_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()

# `target` starts adapter-sim and sw40913-cli: where each of them is, and
# the programs built before it.
function(sw40913_starts_line_programs target)
  target_compile_definitions(${target} PRIVATE
    ADAPTER_SIM="$<TARGET_FILE:adapter-sim>"
    SW40913_CLI="$<TARGET_FILE:sw40913-cli>")
  add_dependencies(${target} adapter-sim sw40913-cli)
endfunction()
