# Shared by the cross toolchain files, which set CMAKE_SYSTEM_PROCESSOR,
# CMAKE_LIBRARY_ARCHITECTURE (the target's triplet) and QEMU first.
#
# Debian's cross compilers and multiarch libraries by default. For a device
# vendor's toolchain and sysroot, give both on the first configure:
#   -DCROSS_PREFIX=/opt/vendor/bin/arm-linux-gnueabihf-  (prefix of gcc, g++)
#   -DCMAKE_SYSROOT=/opt/vendor/sysroot                  (the target's /usr, /lib)
# The package key tables are made by a CMake script on the build host, so
# nothing built for the target has to run during the build.
set(CMAKE_SYSTEM_NAME Linux)
if(NOT CROSS_PREFIX)
  set(CROSS_PREFIX ${CMAKE_LIBRARY_ARCHITECTURE}-)
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CROSS_PREFIX CMAKE_SYSROOT)
set(CMAKE_C_COMPILER ${CROSS_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${CROSS_PREFIX}g++)

if(CMAKE_SYSROOT)
  set(CMAKE_FIND_ROOT_PATH ${CMAKE_SYSROOT})
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
  set(target_root ${CMAKE_SYSROOT})
else()
  set(target_root /usr/${CMAKE_LIBRARY_ARCHITECTURE})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config, which FindOpenSSL asks first, must see the target's libraries.
set(pc_root "${CMAKE_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR} "${pc_root}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig:${pc_root}/usr/lib/pkgconfig:${pc_root}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${pc_root}")

# Test programs built for the target run under qemu-user. The loader under
# target_root must find the C library beside it first: the host's loader
# cache also names the multiarch libc6 that the target's libssl-dev brings,
# a newer build whose private interface the loader does not share, and a
# program mixing the two crashes in its first pthread_create.
set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU} -L ${target_root} -E LD_LIBRARY_PATH=${target_root}/lib)
