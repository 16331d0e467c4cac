// Fixed paths, commands and program names of the device.
#pragma once

#include <cstddef>

#include "package_format.h"

#define RAMDISK_DIR "/mnt/ramdisk"
#define SETUP_DIR RAMDISK_DIR "/" SETUP_DIR_NAME
#define FLASH_IMAGE RAMDISK_DIR "/" FLASH_IMAGE_NAME
#define PACKAGE_ARCHIVE RAMDISK_DIR "/flash.pkg"
// Signed mode: the directory in the RAM disk's root where the device makes
// its own copy of a package, named with this and random letters; it is gone
// once the run ends.
#define MADE_TREE_PREFIX ".upgrade-decrypt."

// Present only on devices that check packages themselves; then the flash
// image has no trailer.
#define PACKAGE_VERIFIER "/usr/bin/imgaudit"

#define REMOUNT_COMMAND "mount " RAMDISK_DIR " -o remount,size=2G"

#define CHECK_SCRIPT RAMDISK_DIR "/" CHECK_SCRIPT_NAME
#define PATCH_SCRIPT RAMDISK_DIR "/" PATCH_SCRIPT_NAME
#define HAND_OVER_SHELL "/bin/sh"
#define HAND_OVER_COMMAND CHECK_SCRIPT " && " PATCH_SCRIPT

// Longest full path of a setup tree entry, terminator included.
inline constexpr size_t TREE_PATH_MAX = 1024;
