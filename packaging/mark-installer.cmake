# Run by CPack on the staged files before it builds each package: the application's installer
# marker becomes the package kind's ("…_DEB" or "…_RPM", same length), so an installed package
# knows how to update itself. The marker must occur exactly once; anything else stops the package.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(kind DEB)
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(kind RPM)
else()
  message(FATAL_ERROR "mark-installer: no installer marker for the generator ${CPACK_GENERATOR}")
endif()
set(binary "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/bin/tarnlex")
if(NOT EXISTS "${binary}")
  message(FATAL_ERROR "mark-installer: ${binary} is not staged")
endif()
# perl is part of every Debian system and of dpkg-shlibdeps, which this package build runs anyway.
execute_process(
  COMMAND perl -0777 -pi -e "$n = s/__TARNLEX_BUNDLE_TYPE_V_SRC/__TARNLEX_BUNDLE_TYPE_V_${kind}/g; END { $? = $n == 1 ? 0 : 3 }" "${binary}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "mark-installer: ${binary} does not carry the source build's marker exactly once")
endif()
