// The upgrade driver: the sequence of the upgrade and the device preparation.
#pragma once

#include "device_decrypt.h"

namespace upgrade {

int run_upgrade(int argc, char** argv);
// The package's signed list in `list`, or none: *use is `list` in a device
// built with a signing key (which starts the crypto library for it), else
// null; then *root_fd holds the RAM disk's root and `made` the device's own
// tree, with its copy of the list. 0, or -1, reported.
int load_signed_list(SignedList* list, SignedList** use, int* root_fd, MadeTree* made);
void prepare_device();

int fill_standard_descriptors();
void keep_messages_whole();
void ignore_launcher_signals();
void restore_launcher_signals();
void drop_unread_outputs();

}  // namespace upgrade
