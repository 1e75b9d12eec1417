# Install rules for the library: the public headers, the library itself, a
# CMake package (ZUVSettingsConfig.cmake with its version file and the
# exported target ZUV::Settings), a pkg-config file (zuv-settings.pc) and the
# licence.
# Included from the top-level CMakeLists.txt when ZUV_SETTINGS_INSTALL is on.

include(CMakePackageConfigHelpers)

set(ZUV_SETTINGS_CMAKE_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/ZUVSettings"
  CACHE STRING "Where ZUVSettingsConfig.cmake is installed, relative to the prefix")
set(ZUV_SETTINGS_PKGCONFIG_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
  CACHE STRING "Where zuv-settings.pc is installed, relative to the prefix")
mark_as_advanced(ZUV_SETTINGS_CMAKE_INSTALL_DIR ZUV_SETTINGS_PKGCONFIG_INSTALL_DIR)

# The public headers alone; settings/internal/ is not installed.
install(FILES ${ZUV_SETTINGS_PUBLIC_HEADERS}
  DESTINATION "${ZUV_SETTINGS_INSTALL_INCLUDEDIR}/settings"
  COMPONENT ZUVSettings_Development)

# The MIT licence asks that its text travel with every copy.
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE"
  DESTINATION "${CMAKE_INSTALL_DOCDIR}"
  COMPONENT ZUVSettings_Runtime)

install(TARGETS zuv_settings
  EXPORT ZUVSettingsTargets
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT ZUVSettings_Runtime
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT ZUVSettings_Runtime
    NAMELINK_COMPONENT ZUVSettings_Development
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT ZUVSettings_Development)

install(EXPORT ZUVSettingsTargets
  NAMESPACE ZUV::
  FILE ZUVSettingsTargets.cmake
  DESTINATION "${ZUV_SETTINGS_CMAKE_INSTALL_DIR}"
  COMPONENT ZUVSettings_Development)

configure_package_config_file(
  "${CMAKE_CURRENT_LIST_DIR}/ZUVSettingsConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/ZUVSettingsConfig.cmake"
  INSTALL_DESTINATION "${ZUV_SETTINGS_CMAKE_INSTALL_DIR}")
# A consumer asking for version X.Y gets any installed release with the same
# major version X that is not older than X.Y.
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/ZUVSettingsConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}"
  COMPATIBILITY SameMajorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/ZUVSettingsConfig.cmake"
  "${PROJECT_BINARY_DIR}/ZUVSettingsConfigVersion.cmake"
  DESTINATION "${ZUV_SETTINGS_CMAKE_INSTALL_DIR}"
  COMPONENT ZUVSettings_Development)

# The .pc file finds the prefix relative to its own location (${pcfiledir}),
# so that it stays right when the tree is installed with
# `cmake --install --prefix`, staged with DESTDIR or moved afterwards. Only
# absolute install directories are written as they stand.
function(zuv_settings_pc_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

if(IS_ABSOLUTE "${ZUV_SETTINGS_PKGCONFIG_INSTALL_DIR}")
  set(ZUV_SETTINGS_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  # The path from the pkg-config directory back up to the prefix.
  file(RELATIVE_PATH ZUV_SETTINGS_PC_UP
    "/prefix/${ZUV_SETTINGS_PKGCONFIG_INSTALL_DIR}" "/prefix")
  string(REGEX REPLACE "/$" "" ZUV_SETTINGS_PC_UP "${ZUV_SETTINGS_PC_UP}")
  set(ZUV_SETTINGS_PC_PREFIX "\${pcfiledir}/${ZUV_SETTINGS_PC_UP}")
endif()
zuv_settings_pc_path(ZUV_SETTINGS_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
zuv_settings_pc_path(ZUV_SETTINGS_PC_INCLUDEDIR "${ZUV_SETTINGS_INSTALL_INCLUDEDIR}")

configure_file("${CMAKE_CURRENT_LIST_DIR}/zuv-settings.pc.in"
  "${PROJECT_BINARY_DIR}/zuv-settings.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/zuv-settings.pc"
  DESTINATION "${ZUV_SETTINGS_PKGCONFIG_INSTALL_DIR}"
  COMPONENT ZUVSettings_Development)
