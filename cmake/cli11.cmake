# CLI11, the command-line parser of sw40913-cli and adapter-sim.
if(CMAKE_CROSSCOMPILING)
  # CLI11 is headers only; the system's include folder would bring Linux
  # headers into the cross build, so only its CLI folder is made visible.
  find_path(CLI11_FOLDER CLI/CLI.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  set(cli11_include ${CMAKE_CURRENT_BINARY_DIR}/cli11)
  file(MAKE_DIRECTORY ${cli11_include})
  file(CREATE_LINK ${CLI11_FOLDER}/CLI ${cli11_include}/CLI SYMBOLIC)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  target_include_directories(CLI11::CLI11 INTERFACE ${cli11_include})
else()
  find_package(CLI11 CONFIG REQUIRED)
endif()
