# The Windows zip (cpack, or the build's "package" target): the window
# sw40913.exe (ui/CMakeLists.txt), sw40913-cli.exe, the master folder that
# both take the firmware image from, and a read-me.
install(TARGETS sw40913-cli RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/README.txt DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/master-README.txt
        DESTINATION master RENAME README.txt)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME sw40913)
set(CPACK_SYSTEM_NAME windows-x64)
include(CPack)
