# What `cmake --install build --prefix P` puts where:
#   P/lib/liborvante.so.1.0.0, liborvante.so.1 (soname) and liborvante.so (link name);
#   P/include/orvante/orvante.h, debug_wait.h and retain_files.h;
#   P/share/orvante/orvante-variables.csv (index, name and type of every program variable);
#   P/bin/orvante-host;
#   P/lib/cmake/Orvante/: find_package(Orvante) -> Orvante::orvante, with its version file;
#   P/lib/pkgconfig/orvante.pc (relocatable: paths relative to the file itself);
#   P/share/man/man1/orvante-host.1;
#   P/lib/systemd/system/orvante.service (its ExecStart names P/bin/orvante-host).
# Included by the top-level CMakeLists.txt after the library's target exists.
include(CMakePackageConfigHelpers)

set(ORVANTE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Orvante)
set(ORVANTE_DATA_DIR ${CMAKE_INSTALL_DATADIR}/orvante)

set_target_properties(orvante PROPERTIES EXPORT_NAME orvante)
install(TARGETS orvante EXPORT OrvanteTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/orvante/orvante.h ${CMAKE_SOURCE_DIR}/include/orvante/debug_wait.h
  ${CMAKE_SOURCE_DIR}/include/orvante/retain_files.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orvante)
install(FILES ${CMAKE_BINARY_DIR}/orvante-variables.csv DESTINATION ${ORVANTE_DATA_DIR})

install(EXPORT OrvanteTargets NAMESPACE Orvante:: DESTINATION ${ORVANTE_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/OrvanteConfig.cmake.in
  ${CMAKE_BINARY_DIR}/cmake/OrvanteConfig.cmake
  INSTALL_DESTINATION ${ORVANTE_CMAKE_DIR}
  PATH_VARS ORVANTE_DATA_DIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/OrvanteConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/cmake/OrvanteConfig.cmake ${CMAKE_BINARY_DIR}/cmake/OrvanteConfigVersion.cmake
  DESTINATION ${ORVANTE_CMAKE_DIR})

# orvante.pc finds its prefix from its own place, so the installed tree may move.
set(ORVANTE_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH ORVANTE_PC_TO_PREFIX /prefix/${ORVANTE_PC_DIR} /prefix)
string(REGEX REPLACE "/$" "" ORVANTE_PC_TO_PREFIX "${ORVANTE_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/orvante.pc.in ${CMAKE_BINARY_DIR}/cmake/orvante.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/cmake/orvante.pc DESTINATION ${ORVANTE_PC_DIR})

install(TARGETS orvante-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/orvante-host.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The unit names the installed host by its absolute path, known only at install time.
install(CODE "
  file(READ \"${CMAKE_SOURCE_DIR}/packaging/orvante.service\" unit)
  string(REPLACE \"/usr/local/bin/orvante-host\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/orvante-host\" unit \"\${unit}\")
  file(WRITE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/orvante.service\" \"\${unit}\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/orvante.service\")
")
