# What `cmake --install` puts under its prefix: the capture component's public headers and its
# static and shared libraries with a CMake package (Quorvel::) and a pkg-config file, the
# launcher and its library, the tool and, where capture runs against them, the stand-in
# frameworks. Included from the top-level list once every target exists.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(quorvel_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Quorvel)

# Installed programs and libraries find the libraries installed beside them, wherever the prefix
# lies: capture opens the stand-in frameworks by name, searched from the module that holds it.
file(RELATIVE_PATH quorvel_bin_vers_lib
     /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
if(APPLE)
  set(quorvel_origine @loader_path)
else()
  set(quorvel_origine $ORIGIN)
endif()
set_target_properties(quorvel quorvel-capture PROPERTIES
  INSTALL_RPATH ${quorvel_origine}/${quorvel_bin_vers_lib})
set_target_properties(capture_mac_partagee lanceur PROPERTIES INSTALL_RPATH ${quorvel_origine})

# The headers a program needs for the recorder, the alert, the self-checks and the errors,
# with those they include, at the paths that programs include them by.
set(quorvel_noyau ${PROJECT_SOURCE_DIR}/capture_mac/noyau/capture_mac)
install(FILES
  ${quorvel_noyau}/annotations.hpp
  ${quorvel_noyau}/bloc.hpp
  ${quorvel_noyau}/decodage.hpp
  ${quorvel_noyau}/demarrage.hpp
  ${quorvel_noyau}/enregistreur.hpp
  ${quorvel_noyau}/erreurs.hpp
  ${quorvel_noyau}/etat.hpp
  ${quorvel_noyau}/exclusif.hpp
  ${quorvel_noyau}/format_son.hpp
  ${quorvel_noyau}/paquets.hpp
  ${quorvel_noyau}/partage.hpp
  ${quorvel_noyau}/reechantillonneur.hpp
  ${quorvel_noyau}/seance.hpp
  ${quorvel_noyau}/tampon.hpp
  ${quorvel_noyau}/textes.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/capture_mac)
if(TARGET capture_macos)
  install(FILES ${PROJECT_SOURCE_DIR}/capture_mac/macos/capture_mac/macos/coremedia.hpp
                ${PROJECT_SOURCE_DIR}/capture_mac/macos/capture_mac/macos/verifications.hpp
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/capture_mac/macos)
endif()

set_target_properties(capture_mac PROPERTIES EXPORT_NAME capture_mac_static)
set_target_properties(capture_mac_partagee PROPERTIES EXPORT_NAME capture_mac_shared)
target_include_directories(capture_mac INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_include_directories(capture_mac_partagee
  INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
install(TARGETS capture_mac capture_mac_partagee EXPORT QuorvelCibles
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT QuorvelCibles NAMESPACE Quorvel:: FILE QuorvelTargets.cmake
        DESTINATION ${quorvel_cmake_dir})

install(TARGETS quorvel quorvel-capture RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS lanceur LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
if(TARGET doublure_macos AND NOT APPLE)
  install(TARGETS doublure_macos LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  set(QUORVEL_DOUBLURE_INSTALLEE ON)
else()
  set(QUORVEL_DOUBLURE_INSTALLEE OFF)
endif()

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QuorvelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QuorvelConfig.cmake INSTALL_DESTINATION ${quorvel_cmake_dir}
  PATH_VARS CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuorvelConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuorvelConfig.cmake
              ${PROJECT_BINARY_DIR}/QuorvelConfigVersion.cmake
        DESTINATION ${quorvel_cmake_dir})

# pkg-config: paths taken from where the file lies, so that any install prefix holds.
file(RELATIVE_PATH quorvel_pc_vers_prefixe
     /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" quorvel_pc_vers_prefixe "${quorvel_pc_vers_prefixe}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/quorvel-capture.pc.in
               ${PROJECT_BINARY_DIR}/quorvel-capture.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quorvel-capture.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
