# Cross build for arm64 (aarch64) on an amd64 Debian 12 with Debian's own tools:
#   dpkg --add-architecture arm64; apt-get install crossbuild-essential-arm64 qemu-user
#   and the :arm64 development packages (scripts/cross-arm64 installs all of it).
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/arm64.cmake
# The test programs run under qemu-aarch64 (user-mode emulation), so ctest works as usual.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KYRANE_TRIPLET aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${KYRANE_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KYRANE_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KYRANE_TRIPLET})

# Libraries, headers and CMake packages from the arm64 multiarch folders only; programs (moc,
# uic, rcc, pkg-config) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${KYRANE_TRIPLET})
set(CMAKE_PREFIX_PATH /usr/lib/${KYRANE_TRIPLET}/cmake)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${KYRANE_TRIPLET}/pkgconfig:/usr/share/pkgconfig)

# libpq-dev and libindi-dev are not "Multi-Arch: same" in Debian 12: their arm64 copies cannot
# sit beside the build machine's. Their headers are the same for every architecture (nothing in
# libpq-fe.h, pg_config_ext.h or libindi's headers depends on it, and both are LP64), so the
# build takes them from /usr/include and links the arm64 runtime library (libpq5:arm64,
# libindidriver1:arm64) through an unversioned link made in the build folder.
function(kyrane_arm64_library variable name soversion)
  set(dir /usr/lib/${KYRANE_TRIPLET})
  if(EXISTS ${dir}/lib${name}.so)
    set(${variable} ${dir}/lib${name}.so CACHE FILEPATH "")
  elseif(EXISTS ${dir}/lib${name}.so.${soversion})
    set(links ${CMAKE_BINARY_DIR}/arm64-links)
    file(MAKE_DIRECTORY ${links})
    file(CREATE_LINK ${dir}/lib${name}.so.${soversion} ${links}/lib${name}.so SYMBOLIC)
    set(${variable} ${links}/lib${name}.so CACHE FILEPATH "")
  endif()
endfunction()
kyrane_arm64_library(PostgreSQL_LIBRARY pq 5)
kyrane_arm64_library(INDI_DRIVER_LIBRARY indidriver 1)

# Qt 6 takes moc, uic and rcc from the build machine's Qt (qt6-base-dev-tools and the CMake
# packages Qt6CoreTools, Qt6WidgetsTools, ... of the amd64 qt6-base-dev).
set(QT_HOST_PATH /usr CACHE PATH "")
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "")

# ctest, and GoogleTest's test discovery at build time, run the arm64 programs through this.
# The programs load the arm64 libraries of the multiarch packages (/usr/lib/aarch64-linux-gnu,
# with libc6:arm64), so they must start with that C library's own loader, the
# /lib/ld-linux-aarch64.so.1 seen from "/". The cross compiler's copy under
# /usr/aarch64-linux-gnu is another build of the C library: with `-L /usr/aarch64-linux-gnu`
# its loader starts a libc6:arm64 of another version, and the first thread a program creates
# loops for ever in the loader's shared state.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /)
