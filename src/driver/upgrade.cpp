#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <initializer_list>

#include "decrypt.h"
#include "device.h"
#include "driver.h"

namespace upgrade {

static bool decrypt_only = false;

// The shell runs whatever bytes it is given as a script, as root. A script
// that was not decrypted is still the package's ciphertext, or something that
// never was a package file: neither is run.
static int hand_over() {
    for (const char* script : {CHECK_SCRIPT, PATCH_SCRIPT}) {
        if (!decrypted_by_this_run(script)) {
            printf("No hand-over: %s was not decrypted\n", script);
            return -1;
        }
    }
    drop_unread_outputs();
    restore_launcher_signals();
    execl(HAND_OVER_SHELL, "sh", "-c", HAND_OVER_COMMAND, static_cast<char*>(nullptr));
    ignore_launcher_signals();  // the message below may meet a dead pipe
    printf("Hand-over fail (%d:%s)\n", errno, strerror(errno));
    return -1;
}

int run_upgrade(int argc, char** argv) {
    // The preparation ends the launcher: from here on the program owes it
    // nothing, and nothing it left or takes away may stop the upgrade.
    fill_standard_descriptors();
    keep_messages_whole();
    ignore_launcher_signals();
    // The package key is the device's one secret: no core file holds it and
    // no other process reads this one's memory.
    prctl(PR_SET_DUMPABLE, 0);
    prepare_device();
    system(REMOUNT_COMMAND);
    if (argc > 1 && strcmp(argv[1], "-d") == 0) decrypt_only = true;
    if (build_package_key(&package_key.key, &package_key.iv) != 0) return -1;

    crypto_begin();
    decrypt_tree(SETUP_DIR);
    decrypt_file(FLASH_IMAGE);
    crypto_end();
    wipe_package_key();
    say_untold();

    // The shell that replaces this process would lose whatever is still in
    // standard output's buffer.
    fflush(stdout);
    if (decrypt_only) return 0;
    return hand_over();
}

}  // namespace upgrade
