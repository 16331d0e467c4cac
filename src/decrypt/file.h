// One-file decryption on a path relative to a directory descriptor, for the
// tree walk; `path` is the full path, for messages and the trailer rule.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace upgrade {

// Opens and maps a regular file shared and writable. 0 with all outputs set,
// or -1, printed, with nothing left open or mapped.
int map_file(int dirfd, const char* name, const char* path, int* fd_out, uint8_t** addr_out,
             struct stat* st_out);

int decrypt_file_at(int dirfd, const char* name, const char* path);

}  // namespace upgrade
