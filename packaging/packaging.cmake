# Installation beside the app folder (links in bin, desktop entry and icon,
# systemd unit) and the Debian package built by CPack.

# Links in bin to the programs in the app folder; each program finds its
# resource directory from its real path, so the links may lie anywhere.
if(IS_ABSOLUTE "${ORVANE_INSTALL_APP_DIR}")
  set(orvane_link_target "${ORVANE_INSTALL_APP_DIR}")
else()
  file(RELATIVE_PATH orvane_link_target "/${CMAKE_INSTALL_BINDIR}" "/${ORVANE_INSTALL_APP_DIR}")
endif()
set(orvane_links)
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/packaging/bin")
foreach(program orvane-accelerator orvane-agent)
  file(CREATE_LINK "${orvane_link_target}/${program}" "${CMAKE_BINARY_DIR}/packaging/bin/${program}" SYMBOLIC)
  list(APPEND orvane_links "${CMAKE_BINARY_DIR}/packaging/bin/${program}")
endforeach()
install(FILES ${orvane_links} DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${PROJECT_SOURCE_DIR}/packaging/orvane-accelerator.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/resources/img/icon.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps
        RENAME orvane-accelerator.png)
# An example for ~/.config/autostart, not installed there: starting at login
# is each user's choice.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/orvane-accelerator-autostart.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/orvane-accelerator/examples)
# The unit names the program without a path: systemd finds it in /usr/bin and
# /usr/local/bin alike.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/orvane-agent.service
        DESTINATION lib/systemd/system)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvane-accelerator)
set(CPACK_PACKAGE_VENDOR "Orvane")
set(CPACK_PACKAGE_CONTACT "Orvane maintainers <maintainers@orvane.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Orvane test-run agent: runs the Orvane tests that PractiTest starts")
set(CPACK_PACKAGE_DESCRIPTION "Keeps the update feed of a PractiTest project open, runs every Orvane test
started for this machine through the Kestrun server of the Orvane GUI-test
tool and uploads its result. Comes as a dialog (orvane-accelerator) and as a
headless runner (orvane-agent) with a systemd unit.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The shared core of the programs and job modules is the package's own.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_BINARY_DIR}/app")
# Found by no library scan: the system's trusted roots for the feed and the
# API, and libsecret, which QtKeychain loads at run time to reach the keyring.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates, libsecret-1-0")
# A Secret Service for remembering the dialog's token; a desktop may bring its own.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring")
include(CPack)
