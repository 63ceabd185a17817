# Debian packages of the install layout, made with CPack from the build tree (scripts/package.sh):
#   liblumoportmap<N>    the shared library (N: the SONAME version)
#   liblumoportmap-dev   headers, pkg-config file, the unversioned link
#   lumoportmap          the command, the rule daemons, systemd units and the default data files
#   lumoportmap-portcheckd  the port-check server, which runs on a server on the internet, not on
#                        the device (component portcheckd, set around tools/portcheckd)
# Whatever is installed without a component lands in lumoportmap (CMAKE_INSTALL_DEFAULT_COMPONENT_NAME);
# every file under /etc becomes a conffile, so a user's edits survive upgrades.
set(LUMO_DEB_LIB_PACKAGE liblumoportmap${PROJECT_VERSION_MAJOR})
set(LUMO_DEB_DEV_PACKAGE liblumoportmap-dev)
set(LUMO_DEB_TOOLS_PACKAGE lumoportmap)
set(LUMO_DEB_PORTCHECKD_PACKAGE lumoportmap-portcheckd)
set(LUMO_DEB_COMPONENTS lib dev tools)
if(TARGET portcheckd)
  list(APPEND LUMO_DEB_COMPONENTS portcheckd)
endif()
set(LUMO_DEB_MAINTAINER "lumoportmap developers <lumoportmap@lumora.example>")
set(LUMO_DEB_DIR ${CMAKE_CURRENT_LIST_DIR}/deb)
set(LUMO_DEB_WORK ${CMAKE_CURRENT_BINARY_DIR}/deb)

# Each package's copyright and changelog, as Debian wants them in /usr/share/doc/<package>.
add_custom_command(OUTPUT ${LUMO_DEB_WORK}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${LUMO_DEB_WORK}
  COMMAND gzip -9n -c ${LUMO_DEB_DIR}/changelog > ${LUMO_DEB_WORK}/changelog.gz
  DEPENDS ${LUMO_DEB_DIR}/changelog VERBATIM)
add_custom_target(lumo_deb_changelog ALL DEPENDS ${LUMO_DEB_WORK}/changelog.gz)
foreach(component IN LISTS LUMO_DEB_COMPONENTS)
  string(TOUPPER ${component} upper)
  install(FILES ${LUMO_DEB_DIR}/copyright ${LUMO_DEB_WORK}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${LUMO_DEB_${upper}_PACKAGE} COMPONENT ${component})
endforeach()

set(LUMO_DEB_ABOUT "lumoportmap finds out what router stands at the default gateway, keeps the
device's forwarding rules, opens router ports through UPnP IGD or NAT-PMP,
proves from the internet that forwarded ports are reachable, and measures how
well a router's UPnP port mapping works.")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumoportmap)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Lumora Inc.")
set(CPACK_PACKAGE_CONTACT "${LUMO_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${LUMO_DEB_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${LUMO_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_CURRENT_BINARY_DIR})
set(CPACK_PRE_BUILD_SCRIPTS ${LUMO_DEB_DIR}/PreBuild.cmake)

set(CPACK_DEBIAN_LIB_PACKAGE_NAME ${LUMO_DEB_LIB_PACKAGE})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIB_DESCRIPTION "port forwarding library for a network storage device
${LUMO_DEB_ABOUT}

This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${LUMO_DEB_DEV_PACKAGE})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${LUMO_DEB_LIB_PACKAGE} (= ${PROJECT_VERSION}), libjsoncpp-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION "port forwarding library for a network storage device (development)
${LUMO_DEB_ABOUT}

This package holds the headers, the pkg-config file lumoportmap and the
link to build programs against the library.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${LUMO_DEB_TOOLS_PACKAGE})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "port forwarding programs of a network storage device
${LUMO_DEB_ABOUT}

This package holds the developer command lumoportmap, the device's rule
daemons that keep the saved mappings on the router, their systemd units and
the default settings and data files.")

set(CPACK_DEBIAN_PORTCHECKD_PACKAGE_NAME ${LUMO_DEB_PORTCHECKD_PACKAGE})
set(CPACK_DEBIAN_PORTCHECKD_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PORTCHECKD_DESCRIPTION "port-check server for lumoportmap devices
${LUMO_DEB_ABOUT}

This package holds portcheckd, the server on the internet side of the rule
test: it reaches the ports a device asks for, at that device's address and
nowhere else, within limits per request and per client.")
# Its scripts enable and start the service as Debian's server packages do (deb-systemd-helper and
# deb-systemd-invoke come with the essential init-system-helpers).
set(CPACK_DEBIAN_PORTCHECKD_PACKAGE_CONTROL_EXTRA
  ${LUMO_DEB_DIR}/portcheckd/postinst ${LUMO_DEB_DIR}/portcheckd/prerm ${LUMO_DEB_DIR}/portcheckd/postrm)

# Control files. The library gets the ldconfig trigger; the names postinst and postrm in its list
# keep CPack from adding maintainer scripts that call ldconfig beside the trigger, and since no
# such files exist the package has no maintainer scripts at all (CPack notes them as missing).
# The programs get conffiles, written by the pre-build step from what was staged under /etc, and
# scripts that make systemd reread the units and stop the daemons on removal.
set(LUMO_DEB_CONTROL_DIR ${LUMO_DEB_WORK}/control)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA
  ${LUMO_DEB_DIR}/lib/triggers ${LUMO_DEB_CONTROL_DIR}/lib/postinst ${LUMO_DEB_CONTROL_DIR}/lib/postrm)
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${LUMO_DEB_CONTROL_DIR}/tools/conffiles
  ${LUMO_DEB_DIR}/tools/postinst ${LUMO_DEB_DIR}/tools/prerm ${LUMO_DEB_DIR}/tools/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_LUMO_DEB_CONTROL_DIR ${LUMO_DEB_CONTROL_DIR})
# Other programs depend on the library of at least the version they were built with (shlibs);
# our own programs use its internal calls too, so they want exactly their own build's library.
set(CPACK_LUMO_DEB_SHLIBS
  "liblumoportmap ${PROJECT_VERSION_MAJOR} ${LUMO_DEB_LIB_PACKAGE} (= ${PROJECT_VERSION})")

include(CPack)
