# Header-only libraries from Debian's /usr/include, as their imported
# targets: CLI11, the options of sw40913-cli and adapter-sim, and JSON. The
# cross build must not see that folder (its Linux headers would shadow
# MinGW's), so there only the library's own folder is made visible.
function(sw40913_header_library target package folder header)
  if(CMAKE_CROSSCOMPILING)
    find_path(${package}_FOLDER ${folder}/${header} PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH
              REQUIRED)
    set(include ${CMAKE_BINARY_DIR}/headers/${package})
    file(MAKE_DIRECTORY ${include})
    file(CREATE_LINK ${${package}_FOLDER}/${folder} ${include}/${folder} SYMBOLIC)
    add_library(${target} INTERFACE IMPORTED)
    target_include_directories(${target} INTERFACE ${include})
  else()
    find_package(${package} CONFIG REQUIRED)
  endif()
endfunction()

sw40913_header_library(CLI11::CLI11 CLI11 CLI CLI.hpp)
sw40913_header_library(nlohmann_json::nlohmann_json nlohmann_json nlohmann json.hpp)
