// The upgrade driver: the sequence of the upgrade and the device preparation.
#pragma once

namespace upgrade {

int run_upgrade(int argc, char** argv);
void prepare_device();

void fill_standard_descriptors();
void keep_messages_whole();
void ignore_launcher_signals();
void restore_launcher_signals();
void drop_unread_outputs();

}  // namespace upgrade
