# The program's Debian package: `cmake --build <tree> --target package` writes
# quorvane_<version>_<arch>.deb into the build tree.
#
# The package's version is the project version (the version record's text);
# the update manifest's deb_version is that version's package number
# (major * 10000 + minor * 100 + patch, as in the version record). The
# libraries the program links become dependencies through dpkg-shlibdeps;
# the programs it runs are named by hand. Included after every component has
# been added, so the program's target is known here.

if(TARGET quorvane)
  install(TARGETS quorvane RUNTIME DESTINATION bin COMPONENT quorvane)
endif()
# Run as root by the update's privilege prompt: checks and installs a copy.
install(PROGRAMS ${CMAKE_SOURCE_DIR}/packaging/install-update
  DESTINATION lib/quorvane COMPONENT quorvane)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/quorvane.desktop
  DESTINATION share/applications COMPONENT quorvane)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/quorvane.svg
  DESTINATION share/icons/hicolor/scalable/apps COMPONENT quorvane)


set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "quorvane")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Quorvane")
set(CPACK_PACKAGE_CONTACT "Quorvane <support@quorvane.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop recorder for meetings and calls")
set(CPACK_PACKAGE_DESCRIPTION
  "Records several microphones together with the computer's own sound and,\noptionally, the screen, and uploads the recording to the user's recording\nserver while it runs.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "sound")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://quorvane.app")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse, pkexec")
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_PACKAGE_CHECKSUM "SHA256")
include(CPack)

# Builds the package into a scratch folder and inspects it.
find_program(QV_DPKG_DEB dpkg-deb)
if(QV_DPKG_DEB)
  if(TARGET quorvane)
    set(QV_PACKAGE_HAS_PROGRAM 1)
  else()
    set(QV_PACKAGE_HAS_PROGRAM 0)
  endif()
  add_test(NAME packaging_deb_test
    COMMAND bash ${CMAKE_SOURCE_DIR}/packaging/package_test.sh
      ${CMAKE_BINARY_DIR} ${PROJECT_VERSION} ${QV_PACKAGE_HAS_PROGRAM})
  set_tests_properties(packaging_deb_test PROPERTIES TIMEOUT 300 LABELS packaging)
endif()
