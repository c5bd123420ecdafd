# The Windows packages, both made from one install tree: the zip (cpack, or
# the build's "package" target) with the window sw40913.exe
# (ui/CMakeLists.txt), sw40913-cli.exe, a read-me, OpenSSL's licence and
# the master folder that both programs take the firmware image from; and
# the installer sw40913-VERSION-x64.msi (the "msi" target), the same files
# without the master folder.
install(TARGETS sw40913-cli RUNTIME DESTINATION .)
# libgcrypt and libgpg-error, which the programs load from their folder.
install(FILES ${SW40913_SIGNING_DLLS} DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/README.txt DESTINATION .)
# The licence of OpenSSL (Apache 2.0), which the programs' TLS is built
# from: it asks that a copy go with them.
install(FILES ${SW40913_OPENSSL_WINDOWS}/LICENSE.txt DESTINATION . RENAME OpenSSL-LICENSE.txt)
# The installer leaves this folder out: beside an installed program in
# Program Files it would be chosen and could not be written, so the
# installed programs use the user's own (host/master_folder.h).
set(zip_only_folder master)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/master-README.txt
        DESTINATION ${zip_only_folder} RENAME README.txt)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME sw40913)
set(CPACK_SYSTEM_NAME windows-x64)
include(CPack)

if(NOT TARGET sw40913)
  return()
endif()

# An MSI's ProductVersion is three numbers compared as numbers, the first two
# at most 255, the third at most 65535. Ours is MAJOR.MINOR[.PATCH], each part
# a number as dpkg compares them (1.002 comes after 1.01): 1.002 installs as
# 1.2.0, so the installers' order is the Debian packages' order.
set(msi_patch 0)
if(NOT PROJECT_VERSION_PATCH STREQUAL "")
  set(msi_patch ${PROJECT_VERSION_PATCH})
endif()
set(msi_version_parts ${PROJECT_VERSION_MAJOR} ${PROJECT_VERSION_MINOR} ${msi_patch})
set(msi_version_limits 255 255 65535)
set(msi_version "")
foreach(part limit IN ZIP_LISTS msi_version_parts msi_version_limits)
  math(EXPR part "${part}")  # "002" is 2
  if(part GREATER limit)
    message(FATAL_ERROR "Version ${PROJECT_VERSION}: an MSI's version takes at most "
                        "255.255.65535; change the mapping in ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  list(APPEND msi_version ${part})
endforeach()
list(JOIN msi_version . SW40913_MSI_VERSION)

# The product's name and description are the desktop entry's on Linux.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/linux/sw40913.desktop SW40913_PRODUCT_NAME
     REGEX "^Name=")
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/linux/sw40913.desktop SW40913_PRODUCT_COMMENT
     REGEX "^Comment=")
string(REGEX REPLACE "^[^=]*=" "" SW40913_PRODUCT_NAME "${SW40913_PRODUCT_NAME}")
string(REGEX REPLACE "^[^=]*=" "" SW40913_PRODUCT_COMMENT "${SW40913_PRODUCT_COMMENT}")

set(msi_folder ${CMAKE_BINARY_DIR}/msi)
# wixl finds the icon beside the .wxs (it takes no whole paths).
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/sw40913.wxs.in ${msi_folder}/sw40913.wxs
               @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/sw40913.ico ${msi_folder}/sw40913.ico
               COPYONLY)
# The installer's files: the install tree, staged here, without the zip's
# own folder.
set(msi_stage ${msi_folder}/stage)
set(msi ${CMAKE_BINARY_DIR}/sw40913-${PROJECT_VERSION}-x64.msi)
add_custom_target(msi
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${msi_stage}
  COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix ${msi_stage}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${msi_stage}/${zip_only_folder}
  COMMAND ${PROJECT_SOURCE_DIR}/packaging/windows/build-msi.sh ${msi_folder}/sw40913.wxs
          ${msi_stage} ${SW40913_MSI_VERSION} ${msi}
  VERBATIM)
add_dependencies(msi sw40913 sw40913-cli)

# The installer installed, upgraded and removed under Wine (it builds the
# target itself, as the Debian package's test runs cpack).
if(SW40913_TESTS)
  add_test(NAME msi_install
           COMMAND ${PROJECT_SOURCE_DIR}/tests/msi_test.sh ${CMAKE_BINARY_DIR} ${msi} ${msi_stage}
                   ${msi_folder}/sw40913.wxs ${PROJECT_VERSION})
  set_tests_properties(msi_install PROPERTIES TIMEOUT 600)
endif()
