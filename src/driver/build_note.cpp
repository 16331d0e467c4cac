// What this build trusts, as an ELF note for upgrade-package verify --device
// to read (cmake/device_note.cmake writes it): the package key's fingerprint,
// the signing keys, the compatible name and the oldest release. Never read
// by the program itself.
asm(
#include "device_note.inc"
);
