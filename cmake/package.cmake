# What a player installs: `cmake --install` rules for Linux and the Debian package CPack makes
# from them (scripts/package-deb), and the Windows program's icon and version information.

if(WIN32)
  # The icon Explorer shows and the version information of the file's properties, from the
  # project's version (scripts/package-windows zips the program for players).
  configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/tillvalelink.rc.in
                 ${CMAKE_BINARY_DIR}/generated/tillvalelink.rc @ONLY)
  enable_language(RC)
  target_sources(tillvalelink PRIVATE ${CMAKE_BINARY_DIR}/generated/tillvalelink.rc)
  return()
endif()

include(GNUInstallDirs)
# Installing and packaging take the program as built (scripts/package-deb builds only it), not
# every test and benchmark of the build folder.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
install(TARGETS tillvalelink RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/tillvalelink.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# The panel's logo (256 x 256) is the program's icon.
install(FILES ${CMAKE_SOURCE_DIR}/assets/panel/logo.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME tillvalelink.png)

# The copyright file (the licences of every library linked) and the compressed manual page and
# changelog, made at build time.
set(TL_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package)
add_custom_command(
  OUTPUT ${TL_PACKAGE_DIR}/copyright
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TL_PACKAGE_DIR}
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/licences copyright ${TL_PACKAGE_DIR}/copyright
  DEPENDS ${CMAKE_SOURCE_DIR}/scripts/licences ${CMAKE_SOURCE_DIR}/packaging/licences.list
  COMMENT "Gathering the libraries' licences")
foreach(f tillvalelink.1 changelog)
  add_custom_command(
    OUTPUT ${TL_PACKAGE_DIR}/${f}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TL_PACKAGE_DIR}
    COMMAND sh -c "gzip -9nc \"$0\" > \"$1\"" ${CMAKE_SOURCE_DIR}/packaging/linux/${f} ${TL_PACKAGE_DIR}/${f}.gz
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/linux/${f}
    VERBATIM)
endforeach()
add_custom_target(tl_package_files ALL
  DEPENDS ${TL_PACKAGE_DIR}/copyright ${TL_PACKAGE_DIR}/tillvalelink.1.gz ${TL_PACKAGE_DIR}/changelog.gz)
install(FILES ${TL_PACKAGE_DIR}/copyright ${TL_PACKAGE_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${TL_PACKAGE_DIR}/tillvalelink.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The package's test (label "package"): builds the package, unpacks it, runs lintian on it and
# starts the unpacked program (ctest --preset release -L package).
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  enable_testing()
  add_test(NAME deb_package_build COMMAND ${CMAKE_SOURCE_DIR}/scripts/package-deb ${CMAKE_BINARY_DIR})
  set_tests_properties(deb_package_build PROPERTIES LABELS package FIXTURES_SETUP tl_deb)
  add_test(NAME deb_package
           COMMAND ${CMAKE_SOURCE_DIR}/tests/package/deb_package_test.sh
                   ${CMAKE_BINARY_DIR}/tillvalelink_${PROJECT_VERSION}_amd64.deb)
  set_tests_properties(deb_package PROPERTIES LABELS package FIXTURES_REQUIRED tl_deb TIMEOUT 300)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tillvalelink)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tillvale Link maintainers")
set(CPACK_PACKAGE_CONTACT "Tillvale Link maintainers <maintainers@users.noreply.c-seed-f48107b7.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "companion program of the Yelt Tillvale mod for Farming Simulator 25")
# The synopsis is the summary above; this is the long description under it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Tillvale Link runs beside the game without a window. It answers the in-game
phone's requests through files in the mod's link folder, writes live weather,
radar and news, keeps the player's hub account in step, keeps the mod up to
date and serves a control panel in the browser on http://127.0.0.1:47321/.")
set(CPACK_DEBIAN_FILE_NAME "tillvalelink_${PROJECT_VERSION}_amd64.deb")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
# Not "games": that section is for the games themselves (in /usr/games).
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries' packages as dpkg-shlibdeps finds them from what the program links (a static
# build finds fewer); playerctl serves the PC media bridge, xdg-utils opens the browser.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "playerctl, xdg-utils")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
