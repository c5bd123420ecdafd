# The folder of Debian's PostgreSQL server programs (initdb, pg_ctl), for
# the tests and the benchmark that start a throwaway server: whichever
# version is installed.
file(GLOB postgres_bin_folders /usr/lib/postgresql/*/bin)
find_program(PG_CTL_PROGRAM pg_ctl PATHS ${postgres_bin_folders} REQUIRED)
get_filename_component(postgres_bin ${PG_CTL_PROGRAM} DIRECTORY)
