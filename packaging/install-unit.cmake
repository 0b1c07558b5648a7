# Runs at install time (from packaging/CMakeLists.txt): installs the unit with
# ExecStart pointing at the daemon under the prefix of this install.
# In: NAMELENS_UNIT_SOURCE, NAMELENS_UNIT_WORK, NAMELENS_SBINDIR, and
# CMAKE_INSTALL_PREFIX as the install sees it.
if(IS_ABSOLUTE "${NAMELENS_SBINDIR}")
  set(sbindir "${NAMELENS_SBINDIR}")
else()
  set(sbindir "${CMAKE_INSTALL_PREFIX}/${NAMELENS_SBINDIR}")
endif()
file(READ "${NAMELENS_UNIT_SOURCE}" unit)
string(REPLACE "ExecStart=/usr/sbin/namelens " "ExecStart=${sbindir}/namelens " unit "${unit}")
file(MAKE_DIRECTORY "${NAMELENS_UNIT_WORK}")
file(WRITE "${NAMELENS_UNIT_WORK}/namelens.service" "${unit}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     FILES "${NAMELENS_UNIT_WORK}/namelens.service")
