# What a device build trusts, said twice: in configure's summary, and in an
# ELF note in upgrade-decrypt (.note.upgrade, name "upgrade", type 1) that
# upgrade-package verify --device and key-id --device read. The note's text,
# a field a line:
#   format 1
#   package-key <SHA-256 of "upgrade-decrypt package key " and the key's and
#               IV's hexadecimal digits: a name for the key, never the key>
#   compatible <name>          if the build names one
#   min-version <version>      if it has a floor
#   signing-key <id>           each key of the ring, in its order
# then the ring itself, PEM, for the signatures to be checked with.
# Included by CMakeLists.txt once the settings are read.

set(note "format 1\npackage-key ${PACKAGE_KEY_FINGERPRINT}\n")
if(NOT PACKAGE_SIGNING_KEY STREQUAL "")
  if(NOT PACKAGE_COMPATIBLE STREQUAL "")
    string(APPEND note "compatible ${PACKAGE_COMPATIBLE}\n")
  endif()
  if(NOT PACKAGE_MIN_VERSION STREQUAL "")
    string(APPEND note "min-version ${PACKAGE_MIN_VERSION}\n")
  endif()
  foreach(id IN LISTS ring_ids)
    string(APPEND note "signing-key ${id}\n")
  endforeach()
  foreach(block IN LISTS pem_blocks)
    string(APPEND note "${block}\n")
  endforeach()
endif()
# As bytes: the assembler never reads a character of a setting.
string(LENGTH "${note}" note_len)
string(HEX "${note}" note_hex)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," note_bytes "${note_hex}")
string(REGEX REPLACE ",$" "" note_bytes "${note_bytes}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/device_note.inc CONTENT
"\".pushsection .note.upgrade,\\\"a\\\",%note\\n\"
\".balign 4\\n\"
\".long 8, ${note_len}, 1\\n\"
\".asciz \\\"upgrade\\\"\\n\"
\".balign 4\\n\"
\".byte ${note_bytes}\\n\"
\".balign 4\\n\"
\".popsection\\n\"
")

# The summary.
if(PACKAGE_KEY_FILE STREQUAL "")
  set(key_said "the public development key")
else()
  set(key_said "${KEY_FILE}")
endif()
message(STATUS "upgrade-decrypt, this device build:")
message(STATUS "  package key: ${key_said} (fingerprint ${PACKAGE_KEY_FINGERPRINT})")
if(PACKAGE_SIGNING_KEY STREQUAL "")
  message(STATUS "  signed packages: no; every package the key decrypts")
else()
  list(LENGTH ring_ids ring_len)
  list(JOIN ring_ids " " ring_said)
  message(STATUS "  signed packages: only, by ${ring_len} key(s): ${ring_said}")
  foreach(setting PACKAGE_COMPATIBLE PACKAGE_MIN_VERSION)
    set(said "${${setting}}")
    if(said STREQUAL "")
      set(said "any")
    endif()
    message(STATUS "  ${setting}: ${said}")
  endforeach()
endif()
if(UPGRADE_STATIC)
  set(linked "static")
else()
  set(linked "shared")
endif()
message(STATUS "  linked: ${linked}, libcrypto ${OPENSSL_VERSION}")
