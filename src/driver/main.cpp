/*
 * Passes the arguments through; run_upgrade's -1 exits as status 255.
 */
#include "driver.h"

int main(int argc, char** argv) {
    return upgrade::run_upgrade(argc, argv);
}
