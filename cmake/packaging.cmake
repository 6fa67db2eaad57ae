# Installation layout and Debian packages (CPack): the desktop program `sendwick` and the relay
# server `sendwick-relay`, one package each. Configure with -DCMAKE_INSTALL_PREFIX=/usr to package;
# scripts/release and scripts/package-check do.
include(GNUInstallDirs)

set(SENDWICK_APP_ID "app.orvane.Sendwick" CACHE STRING "Reverse-DNS id of the desktop entry, icons and metainfo")
set(SENDWICK_MAINTAINER "Orvane <support@orvane.app>")
set(SENDWICK_RELEASE_DATE "2026-12-15")
set(SENDWICK_PACKAGE_VERSION "${PROJECT_VERSION}+${SENDWICK_BUILD_NUMBER}")
set(packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
set(packaging_out ${PROJECT_BINARY_DIR}/packaging)

# Icons: every size of the hicolor theme drawn from the one vector logo at build time.
set(SENDWICK_ICON_SIZES 16 24 32 48 64 128 256 512)
set(logo_svg ${PROJECT_SOURCE_DIR}/app/assets/logo.svg)
find_program(RSVG_CONVERT rsvg-convert)
set(icon_outputs)
if(RSVG_CONVERT)
  foreach(size IN LISTS SENDWICK_ICON_SIZES)
    set(png ${packaging_out}/icons/${size}x${size}/${SENDWICK_APP_ID}.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${packaging_out}/icons/${size}x${size}
      COMMAND ${RSVG_CONVERT} --width ${size} --height ${size} --output ${png} ${logo_svg}
      DEPENDS ${logo_svg}
      COMMENT "Drawing the ${size} px icon"
      VERBATIM)
    list(APPEND icon_outputs ${png})
  endforeach()
else()
  message(WARNING "rsvg-convert not found (Debian package librsvg2-bin): no bitmap icons are installed")
endif()

# Documentation each package carries: copyright and a Debian changelog for this version.
execute_process(COMMAND date -u -R -d "${SENDWICK_RELEASE_DATE} 12:00" OUTPUT_VARIABLE changelog_date
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(doc_outputs)
foreach(package IN ITEMS sendwick sendwick-relay)
  set(changelog ${packaging_out}/doc/${package}/changelog)
  file(WRITE ${changelog}.in
    "${package} (${SENDWICK_PACKAGE_VERSION}) stable; urgency=medium\n\n"
    "  * Release ${PROJECT_VERSION}, build ${SENDWICK_BUILD_NUMBER}.\n\n"
    " -- ${SENDWICK_MAINTAINER}  ${changelog_date}\n")
  configure_file(${changelog}.in ${changelog} COPYONLY)
  # gzip -n: no name or time stamp inside, so the package is the same from one build to the next.
  add_custom_command(OUTPUT ${changelog}.gz
    COMMAND gzip -9nkf ${changelog}
    DEPENDS ${changelog}
    VERBATIM)
  list(APPEND doc_outputs ${changelog}.gz)
endforeach()

foreach(page IN ITEMS sendwick sendwick-cli sendwick-relay)
  add_custom_command(OUTPUT ${packaging_out}/man/${page}.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${packaging_out}/man
    COMMAND sh -c "gzip -9n < \"$1\" > \"$2\"" sh ${packaging_dir}/man/${page}.1 ${packaging_out}/man/${page}.1.gz
    DEPENDS ${packaging_dir}/man/${page}.1
    VERBATIM)
  list(APPEND doc_outputs ${packaging_out}/man/${page}.1.gz)
endforeach()

add_custom_target(sendwick_package_data DEPENDS ${icon_outputs} ${doc_outputs})
# Building the program also draws its icons, so `cmake --install` after building `sendwick` is complete.
add_dependencies(sendwick sendwick_package_data)
add_dependencies(sendwick-relay sendwick_package_data)
add_dependencies(sendwick-cli sendwick_package_data)

# Installed programs find their libraries in the system's own folders, not next to themselves.
set_target_properties(sendwick sendwick-cli sendwick-relay PROPERTIES INSTALL_RPATH "")

# The desktop program's files.
install(FILES ${packaging_dir}/desktop/${SENDWICK_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT desktop)
install(FILES ${packaging_dir}/desktop/${SENDWICK_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT desktop)
install(FILES ${logo_svg} RENAME ${SENDWICK_APP_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT desktop)
if(RSVG_CONVERT)
  foreach(size IN LISTS SENDWICK_ICON_SIZES)
    install(FILES ${packaging_out}/icons/${size}x${size}/${SENDWICK_APP_ID}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps COMPONENT desktop)
  endforeach()
endif()
install(FILES ${packaging_dir}/copyright ${packaging_out}/doc/sendwick/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/sendwick COMPONENT desktop)
install(FILES ${packaging_out}/man/sendwick.1.gz ${packaging_out}/man/sendwick-cli.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT desktop)
# The host without a window: a systemd user unit (`systemctl --user enable --now sendwick-headless`) and
# the command line's bash completion.
set(SENDWICK_CLI_EXEC ${CMAKE_INSTALL_FULL_BINDIR}/sendwick-cli)
configure_file(${packaging_dir}/headless/sendwick-headless.service.in ${packaging_out}/sendwick-headless.service @ONLY)
install(FILES ${packaging_out}/sendwick-headless.service
        DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/user COMPONENT desktop)
install(FILES ${packaging_dir}/headless/sendwick-cli.bash RENAME sendwick-cli
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT desktop)

# The relay's files: a hardened service, its settings file and an example proxy site.
set(SENDWICK_RELAY_EXEC ${CMAKE_INSTALL_FULL_BINDIR}/sendwick-relay)
set(SENDWICK_RELAY_DOCDIR ${CMAKE_INSTALL_FULL_DATADIR}/doc/sendwick-relay)
configure_file(${packaging_dir}/relay/sendwick-relay.service.in ${packaging_out}/sendwick-relay.service @ONLY)
install(FILES ${packaging_out}/sendwick-relay.service
        DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system COMPONENT relay)
install(FILES ${packaging_dir}/relay/sendwick-relay.default RENAME sendwick-relay
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default
        PERMISSIONS OWNER_READ OWNER_WRITE COMPONENT relay)
install(FILES ${packaging_out}/man/sendwick-relay.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT relay)
# The settings file holds the secret, hence root-only; lintian is told that this is meant.
install(FILES ${packaging_dir}/relay/lintian-overrides RENAME sendwick-relay
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT relay)
install(FILES ${packaging_dir}/copyright ${packaging_out}/doc/sendwick-relay/changelog.gz
              ${packaging_dir}/relay/nginx-sendwick-relay.conf ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/sendwick-relay COMPONENT relay)
install(FILES ${PROJECT_SOURCE_DIR}/cluster/haproxy.cfg ${PROJECT_SOURCE_DIR}/cluster/redis.conf
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/sendwick-relay/cluster COMPONENT relay)

# Debian packages.
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET)
if(NOT deb_arch)
  set(deb_arch amd64)
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sendwick)
set(CPACK_PACKAGE_VENDOR Orvane)
set(CPACK_PACKAGE_CONTACT "${SENDWICK_MAINTAINER}")
set(CPACK_PACKAGE_VERSION "${SENDWICK_PACKAGE_VERSION}")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_COMPONENTS_ALL desktop relay)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_PACKAGE_VERSION "${SENDWICK_PACKAGE_VERSION}")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_arch})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://orvane.app/sendwick")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SENDWICK_MAINTAINER}")

set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME sendwick)
set(CPACK_DEBIAN_DESKTOP_FILE_NAME "sendwick_${SENDWICK_PACKAGE_VERSION}_${deb_arch}.deb")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SECTION net)
# QML modules the screens import and the image plug-in that draws the logo are loaded at run time,
# so dpkg-shlibdeps cannot see them. The fonts are built into the program.
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS
    "qml6-module-qtqml, qml6-module-qtqml-models, qml6-module-qtqml-workerscript, qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-templates, qml6-module-qtquick-layouts, qml6-module-qtquick-window, qml6-module-qtquick-dialogs, qml6-module-qtquick-shapes, qml6-module-qt-labs-folderlistmodel, libqt6svg6, qt6-qpa-plugins")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_RECOMMENDS "avahi-daemon, xdg-utils, qt6-wayland")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SUGGESTS "gnome-keyring")
set(CPACK_COMPONENT_DESKTOP_DESCRIPTION "move files between your own devices
Sendwick shares folders with your own paired devices and receives files from
them: on the local network found by DNS-SD, or over the internet through a
relay server. Devices pair with a six-digit PIN; files are listed, searched,
previewed and downloaded singly, in batches or automatically.")

set(CPACK_DEBIAN_RELAY_PACKAGE_NAME sendwick-relay)
set(CPACK_DEBIAN_RELAY_FILE_NAME "sendwick-relay_${SENDWICK_PACKAGE_VERSION}_${deb_arch}.deb")
set(CPACK_DEBIAN_RELAY_PACKAGE_SECTION net)
set(CPACK_DEBIAN_RELAY_PACKAGE_SUGGESTS "nginx | httpd")
set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_EXTRA
    ${packaging_dir}/relay/conffiles ${packaging_dir}/relay/postinst ${packaging_dir}/relay/prerm
    ${packaging_dir}/relay/postrm)
set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_RELAY_DESCRIPTION "relay server for Sendwick
Joins the WebSocket tunnels of Sendwick hosts to the devices that reach them
over the internet. Runs as a sandboxed systemd service; put a TLS proxy such
as nginx in front of it.")

include(CPack)
