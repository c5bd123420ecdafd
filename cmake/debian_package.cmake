# The Debian package (cpack, or the build's "package" target): the window,
# the command line and the simulated adapter, with the desktop entry and
# icons, manual pages, bash completion, and a udev rule that keeps
# ModemManager off the adapter's port.

# USB vendor:product pairs of the adapter's serial bridge, as "vvvv:pppp",
# separated by semicolons.
set(SW40913_USB_IDS "0403:6001" CACHE STRING
    "USB vendor:product pairs of the adapter, for the udev rule that keeps ModemManager away")

include(GNUInstallDirs)
set(linux_files ${PROJECT_SOURCE_DIR}/packaging/linux)
set(generated ${CMAKE_BINARY_DIR}/packaging)
set(docs ${CMAKE_INSTALL_DATADIR}/doc/sw40913)

install(TARGETS sw40913 sw40913-cli adapter-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${linux_files}/sw40913.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${linux_files}/sw40913.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size 48 128 256)
  install(FILES ${linux_files}/sw40913-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME sw40913.png)
endforeach()
install(FILES ${linux_files}/sw40913-cli.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME sw40913-cli)

# The udev rule: one line per vendor:product.
set(SW40913_UDEV_MATCHES "")
foreach(pair IN LISTS SW40913_USB_IDS)
  if(NOT pair MATCHES "^([0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F]):([0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F])$")
    message(FATAL_ERROR "SW40913_USB_IDS: \"${pair}\" is not vendor:product (four hexadecimal digits each)")
  endif()
  string(TOLOWER "${CMAKE_MATCH_1}" vendor)
  string(TOLOWER "${CMAKE_MATCH_2}" product)
  string(APPEND SW40913_UDEV_MATCHES
         "SUBSYSTEMS==\"usb\", ATTRS{idVendor}==\"${vendor}\", ATTRS{idProduct}==\"${product}\", "
         "ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n")
endforeach()
configure_file(${linux_files}/60-sw40913.rules.in ${generated}/60-sw40913.rules @ONLY)
# Debian 12 keeps the rules of packages in /lib (merged with /usr/lib).
install(FILES ${generated}/60-sw40913.rules DESTINATION /lib/udev/rules.d)

# Manual pages and the changelog, compressed as Debian wants them.
set(PACKAGE_VERSION ${PROJECT_VERSION}-1)
configure_file(${linux_files}/changelog.in ${generated}/changelog.Debian @ONLY)
configure_file(${linux_files}/copyright ${generated}/copyright @ONLY)
set(compressed ${generated}/changelog.Debian.gz)
foreach(page sw40913 sw40913-cli adapter-sim)
  configure_file(${linux_files}/${page}.1 ${generated}/${page}.1 @ONLY)
  list(APPEND compressed ${generated}/${page}.1.gz)
endforeach()
foreach(file IN LISTS compressed)
  string(REGEX REPLACE "\\.gz$" "" source ${file})
  add_custom_command(OUTPUT ${file} COMMAND gzip -9nc ${source} > ${file} DEPENDS ${source})
endforeach()
add_custom_target(debian_files ALL DEPENDS ${compressed})
install(FILES ${generated}/changelog.Debian.gz ${generated}/copyright DESTINATION ${docs})
foreach(page sw40913 sw40913-cli adapter-sim)
  install(FILES ${generated}/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sw40913)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "${SW40913_MAKER} <${SW40913_MAIL}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "USB to M-Bus adapter tool: firmware update and settings")
# The extended description; the summary above is its first line. One string
# (CONCAT): a list would join its lines with semicolons.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "A window (sw40913) and a command line (sw40913-cli) that list the serial\n"
    "ports, read and write the adapter's serial settings and service\n"
    "parameters, and update its firmware: boot check, device check, write,\n"
    "read-back and comparison. The command line adds a port doctor and a\n"
    "production station. adapter-sim simulates the adapter for training and\n"
    "demonstrations.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${SW40913_WEB_HOST}/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
