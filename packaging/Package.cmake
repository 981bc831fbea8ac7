# Installation layout and the Debian package (scripts/package runs CPack's
# DEB generator on a release build). Included from the top-level list.

include(GNUInstallDirs)
# The documentation folder is named after the package, not the project.
set(TARN_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/tarn)

set(TARN_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(TARN_GENERATED_DIR ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${TARN_GENERATED_DIR})

install(TARGETS tarn tarn-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${TARN_PACKAGING_DIR}/tarn.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${TARN_PACKAGING_DIR}/tarn.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${TARN_PACKAGING_DIR}/io.github.tarn_ftp.tarn.metainfo.xml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${TARN_PACKAGING_DIR}/tarn-cli.bash-completion
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tarn-cli)
install(FILES ${TARN_PACKAGING_DIR}/copyright DESTINATION ${TARN_DOCDIR})

# The user unit as shipped names tarn-cli in ~/.local/bin, where a user who
# built Tarn puts it; the package's unit names /usr/bin.
file(READ ${TARN_PACKAGING_DIR}/tarn-scheduler.service unit)
string(REGEX REPLACE "# Install as a user unit:.*edit ExecStart for another place\\.\n"
    "# Enable it with:\n#   systemctl --user enable --now tarn-scheduler.service\n#   loginctl enable-linger \"$USER\"    # to run also while you are logged out\n"
    unit "${unit}")
string(REPLACE "Documentation=file://%h/.local/share/doc/tarn/README.md" "Documentation=man:tarn-cli(1)"
    unit "${unit}")
string(REPLACE "ExecStart=%h/.local/bin/tarn-cli" "ExecStart=${CMAKE_INSTALL_FULL_BINDIR}/tarn-cli"
    unit "${unit}")
file(WRITE ${TARN_GENERATED_DIR}/tarn-scheduler.service "${unit}")
install(FILES ${TARN_GENERATED_DIR}/tarn-scheduler.service DESTINATION lib/systemd/user)

# Man pages and the change log go in compressed, as Debian's policy asks;
# gzip -n keeps the result the same from build to build.
find_program(GZIP gzip REQUIRED)
foreach(page tarn.1 tarn-cli.1 changelog)
    add_custom_command(OUTPUT ${TARN_GENERATED_DIR}/${page}.gz
        COMMAND ${GZIP} -9nc ${TARN_PACKAGING_DIR}/${page} > ${TARN_GENERATED_DIR}/${page}.gz
        DEPENDS ${TARN_PACKAGING_DIR}/${page} VERBATIM)
    list(APPEND TARN_COMPRESSED ${TARN_GENERATED_DIR}/${page}.gz)
endforeach()
add_custom_target(tarn-packaging-files ALL DEPENDS ${TARN_COMPRESSED})
install(FILES ${TARN_GENERATED_DIR}/tarn.1.gz ${TARN_GENERATED_DIR}/tarn-cli.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${TARN_GENERATED_DIR}/changelog.gz DESTINATION ${TARN_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "Tarn developers <tarn@tarn-ftp.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "file-transfer client for FTP, FTPS, SFTP and SMB")
# CPack puts the summary on the first line and indents this text below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Tarn is a desktop file-transfer client: a window per connection holds a
remote list, a local list and a protocol log. Copy, delete, rename, chmod,
two-way synchronize and search run at once or as repeating schedules; drop
zones upload the files dropped on them.

tarn-cli does the same from a terminal or a script, and runs the stored
schedules without a desktop (a systemd user unit is included).")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded with dlopen when first needed: SMB shares and completion sounds;
# and the icon theme asked for the icons the desktop's own theme lacks.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libsmbclient, libcanberra0, breeze-icon-theme")
include(CPack)
