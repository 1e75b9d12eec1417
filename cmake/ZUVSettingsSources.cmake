# The one list of the core library's files, used by the library target
# (CMakeLists.txt), the fuzzers (fuzz/, which compile the sources with their
# own instrumentation), the internal tests and the install rules (which
# install the public headers alone).

set(ZUV_SETTINGS_PUBLIC_HEADERS
  ${PROJECT_SOURCE_DIR}/settings/Accessor.h
  ${PROJECT_SOURCE_DIR}/settings/CachedProxy.h
  ${PROJECT_SOURCE_DIR}/settings/EnvironmentSettings.h
  ${PROJECT_SOURCE_DIR}/settings/Export.h
  ${PROJECT_SOURCE_DIR}/settings/Getter.h
  ${PROJECT_SOURCE_DIR}/settings/GroupProxy.h
  ${PROJECT_SOURCE_DIR}/settings/ISettings.h
  ${PROJECT_SOURCE_DIR}/settings/LoadReport.h
  ${PROJECT_SOURCE_DIR}/settings/LockingProxy.h
  ${PROJECT_SOURCE_DIR}/settings/PlainKVFile.h
  ${PROJECT_SOURCE_DIR}/settings/SaveReport.h
  ${PROJECT_SOURCE_DIR}/settings/Settings.h
  ${PROJECT_SOURCE_DIR}/settings/SettingsMap.h
  ${PROJECT_SOURCE_DIR}/settings/SharedSettingsMap.h
  ${PROJECT_SOURCE_DIR}/settings/Setter.h
  ${PROJECT_SOURCE_DIR}/settings/WatchedFile.h
  ${PROJECT_SOURCE_DIR}/settings/WriteProxy.h)

# Not installed: included by the library's sources and its own tests only.
set(ZUV_SETTINGS_INTERNAL_HEADERS
  ${PROJECT_SOURCE_DIR}/settings/internal/AtomicFile.h
  ${PROJECT_SOURCE_DIR}/settings/internal/ChangeHub.h
  ${PROJECT_SOURCE_DIR}/settings/internal/ChunkedContents.h
  ${PROJECT_SOURCE_DIR}/settings/internal/FileSystem.h
  ${PROJECT_SOURCE_DIR}/settings/internal/LineGrammar.h
  ${PROJECT_SOURCE_DIR}/settings/internal/NumberText.h
  ${PROJECT_SOURCE_DIR}/settings/internal/QuotedText.h
  ${PROJECT_SOURCE_DIR}/settings/internal/RepeatedKeys.h
  ${PROJECT_SOURCE_DIR}/settings/internal/WhiteSpace.h)

set(ZUV_SETTINGS_SOURCES
  ${PROJECT_SOURCE_DIR}/settings/CachedProxy.cpp
  ${PROJECT_SOURCE_DIR}/settings/EnvironmentSettings.cpp
  ${PROJECT_SOURCE_DIR}/settings/Getter.cpp
  ${PROJECT_SOURCE_DIR}/settings/GroupProxy.cpp
  ${PROJECT_SOURCE_DIR}/settings/LoadReport.cpp
  ${PROJECT_SOURCE_DIR}/settings/LockingProxy.cpp
  ${PROJECT_SOURCE_DIR}/settings/PlainKVFile.cpp
  ${PROJECT_SOURCE_DIR}/settings/SaveReport.cpp
  ${PROJECT_SOURCE_DIR}/settings/Setter.cpp
  ${PROJECT_SOURCE_DIR}/settings/SettingsMap.cpp
  ${PROJECT_SOURCE_DIR}/settings/SharedSettingsMap.cpp
  ${PROJECT_SOURCE_DIR}/settings/WatchedFile.cpp
  ${PROJECT_SOURCE_DIR}/settings/WriteProxy.cpp
  ${PROJECT_SOURCE_DIR}/settings/internal/AtomicFile.cpp
  ${PROJECT_SOURCE_DIR}/settings/internal/ChangeHub.cpp
  ${PROJECT_SOURCE_DIR}/settings/internal/ChunkedContents.cpp
  ${PROJECT_SOURCE_DIR}/settings/internal/FileSystem.cpp
  ${PROJECT_SOURCE_DIR}/settings/internal/LineGrammar.cpp
  ${PROJECT_SOURCE_DIR}/settings/internal/NumberText.cpp
  ${PROJECT_SOURCE_DIR}/settings/internal/QuotedText.cpp
  ${PROJECT_SOURCE_DIR}/settings/internal/RepeatedKeys.cpp)
