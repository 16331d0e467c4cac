# 32-bit MIPS, little-endian, o32: mipsel-linux-gnu. See cross.cmake; a
# device maker's SDK gives CROSS_PREFIX and CMAKE_SYSROOT (tools/mipsel-sysroot
# makes such a sysroot from Debian's packages).
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)
set(QEMU qemu-mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
