# Install layout of a device: `cmake --install` (with DESTDIR for a staged
# tree) lays out what the Debian package ships. Paths follow GNUInstallDirs,
# which puts /etc and /var at the root for the /usr prefix.
include(GNUInstallDirs)

set(PELMORA_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH "Where the systemd units go")
# Device key, identity document, secrets and the project, made at first
# install; follows the prefix as /etc does.
set(PELMORA_STATE_DIR "${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/pelmora")
set(PELMORA_CONFIG_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/pelmora")
set(PELMORA_DATA_DIR "${CMAKE_INSTALL_FULL_DATADIR}/pelmora")

set(pkg ${CMAKE_SOURCE_DIR}/packaging)
set(gen ${CMAKE_BINARY_DIR}/packaging)
foreach(f etc/config.json etc/admin-config.json systemd/pelmora-server.service systemd/pelmora-admin.service
          polkit/pelmora.rules)
  configure_file(${pkg}/${f}.in ${gen}/${f} @ONLY)
endforeach()

install(FILES ${gen}/etc/config.json ${gen}/etc/admin-config.json DESTINATION ${PELMORA_CONFIG_DIR})
install(FILES ${gen}/systemd/pelmora-server.service ${gen}/systemd/pelmora-admin.service
        DESTINATION ${PELMORA_SYSTEMD_UNIT_DIR})
install(FILES ${gen}/polkit/pelmora.rules DESTINATION ${CMAKE_INSTALL_DATADIR}/polkit-1/rules.d
        RENAME 60-pelmora.rules)
install(PROGRAMS ${pkg}/prepare-device DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/pelmora)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${pkg}/man/pelmora-server.1 ${pkg}/man/pelmora-admin.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The settings page of pelmora-admin, and the first project of a new device:
# the demo panel page over the demo project.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/web-settings/dist/ DESTINATION ${CMAKE_INSTALL_DATADIR}/pelmora/web-settings)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/demo/project/ DESTINATION ${CMAKE_INSTALL_DATADIR}/pelmora/project)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/demo/www/ DESTINATION ${CMAKE_INSTALL_DATADIR}/pelmora/project/WWW)
