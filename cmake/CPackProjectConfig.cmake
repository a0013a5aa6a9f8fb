# Read by cpack when it makes a package. dpkg-shlibdeps takes the architecture whose libraries it
# looks up (their folder, /usr/lib/<multiarch>, and their packages' symbols files) from
# DEB_HOST_ARCH, the build machine's by default: a cross-built package names its own.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  set(ENV{DEB_HOST_ARCH} ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
endif()
