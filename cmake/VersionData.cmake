# The version and the vendor's names are stated once, in resources/version.json: the project
# version, the server identity (registry key, DA server status) and every program's --version
# come from there, and so can the programs outside C++ (the OPC UA endpoint reads the same file).
# Included before project(), which takes its version from here.
set(QUORVEL35_VERSION_FILE ${CMAKE_CURRENT_LIST_DIR}/../resources/version.json)
cmake_path(NORMAL_PATH QUORVEL35_VERSION_FILE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUORVEL35_VERSION_FILE})
file(READ ${QUORVEL35_VERSION_FILE} versionData)

foreach(field major minor build)
  string(JSON value ERROR_VARIABLE error GET "${versionData}" ${field})
  # Each part must fit the 16-bit fields of the OPC server status.
  if(error OR NOT value MATCHES "^[0-9]+$" OR value GREATER 65535)
    message(FATAL_ERROR "resources/version.json: \"${field}\" must be a number from 0 to 65535 (${error})")
  endif()
  string(TOUPPER ${field} upper)
  set(QUORVEL35_VERSION_${upper} ${value})
endforeach()

foreach(field vendorName applicationName)
  string(JSON value ERROR_VARIABLE error GET "${versionData}" ${field})
  # The names become C++ string literals: no quote, backslash or line break may end one early.
  if(error OR value STREQUAL "" OR value MATCHES "[\"\\\\\n\r]")
    message(FATAL_ERROR "resources/version.json: \"${field}\" must be a non-empty text without quotes or backslashes (${error})")
  endif()
  string(REGEX REPLACE "([a-z])([A-Z])" "\\1_\\2" upper ${field})
  string(TOUPPER ${upper} upper)
  set(QUORVEL35_${upper} "${value}")
endforeach()
unset(versionData)
