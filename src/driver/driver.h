// The upgrade driver: the sequence of the upgrade and the device preparation.
#pragma once

namespace upgrade {

int run_upgrade(int argc, char** argv);
void prepare_device();

}  // namespace upgrade
