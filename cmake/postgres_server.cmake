# The folder of Debian's PostgreSQL server programs (initdb, pg_ctl), for
# the tests and the benchmark that start a throwaway server: whichever
# version is installed.
file(GLOB postgres_bin_folders /usr/lib/postgresql/*/bin)
find_program(PG_CTL_PROGRAM pg_ctl PATHS ${postgres_bin_folders} REQUIRED)
get_filename_component(postgres_bin ${PG_CTL_PROGRAM} DIRECTORY)

# `target` starts adapter-sim, sw40913-cli and a throwaway server: where
# each of them is, and the programs built before it.
function(sw40913_starts_line_programs target)
  target_compile_definitions(${target} PRIVATE
    ADAPTER_SIM="$<TARGET_FILE:adapter-sim>"
    SW40913_CLI="$<TARGET_FILE:sw40913-cli>"
    PG_BIN="${postgres_bin}")
  add_dependencies(${target} adapter-sim sw40913-cli)
endfunction()
