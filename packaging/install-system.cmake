# Runs at install time (from packaging/CMakeLists.txt). Installs the unit
# with its paths under the prefix of this install, and the service's files
# under /etc when missing: they are the operator's from then on, and an
# install never overwrites them.
# In: NAMELENS_SOURCE, NAMELENS_WORK, NAMELENS_SBINDIR, and
# CMAKE_INSTALL_PREFIX as the install sees it.
if(IS_ABSOLUTE "${NAMELENS_SBINDIR}")
  set(sbindir "${NAMELENS_SBINDIR}")
else()
  set(sbindir "${CMAKE_INSTALL_PREFIX}/${NAMELENS_SBINDIR}")
endif()
# The system's /etc for a system install; a private one for any other.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(sysconfdir "/etc")
else()
  set(sysconfdir "${CMAKE_INSTALL_PREFIX}/etc")
endif()

file(READ "${NAMELENS_SOURCE}/namelens.service" unit)
string(REPLACE "=/usr/sbin/namelens " "=${sbindir}/namelens " unit "${unit}")
string(REPLACE "=-/etc/default/namelens" "=-${sysconfdir}/default/namelens" unit "${unit}")
string(REPLACE ":/etc/namelens/db_password" ":${sysconfdir}/namelens/db_password" unit "${unit}")
file(MAKE_DIRECTORY "${NAMELENS_WORK}")
file(WRITE "${NAMELENS_WORK}/namelens.service" "${unit}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     FILES "${NAMELENS_WORK}/namelens.service")

# The environment file (settings only, every one commented out) and the
# database password, empty: the unit's LoadCredential= needs the file.
file(WRITE "${NAMELENS_WORK}/db_password" "")
foreach(item "default/namelens|${NAMELENS_SOURCE}/namelens.default|OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ"
             "namelens/db_password|${NAMELENS_WORK}/db_password|OWNER_READ OWNER_WRITE")
  string(REPLACE "|" ";" item "${item}")
  list(GET item 0 path)
  list(GET item 1 source)
  list(GET item 2 modes)
  separate_arguments(modes)
  get_filename_component(dir "${sysconfdir}/${path}" DIRECTORY)
  get_filename_component(name "${path}" NAME)
  if(EXISTS "$ENV{DESTDIR}${sysconfdir}/${path}")
    message(STATUS "Keeping: $ENV{DESTDIR}${sysconfdir}/${path} (present)")
  else()
    file(INSTALL DESTINATION "${dir}" TYPE FILE FILES "${source}" RENAME "${name}"
         PERMISSIONS ${modes})
  endif()
endforeach()
