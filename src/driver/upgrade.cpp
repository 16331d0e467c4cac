#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device.h"
#include "device_decrypt.h"
#include "driver.h"
#include "slices.h"

namespace upgrade {

static bool decrypt_only = false;

// Only scripts this run decrypted are run, and of a signed package only the
// device's own copy of a package found whole and verified.
static int hand_over(DecryptRun* run) {
    const char* script;
    const HandOver verdict = hand_over_verdict(run, &script);
    // Nothing found but the device's own copies that failed (a RAM disk too
    // full): the package itself may be whole and verified.
    if (verdict != HAND_OVER && run->make_faults != 0 && run->faults == run->make_faults) {
        printf("No hand-over: the device could not make its copy of the package\n");
        return -1;
    }
    switch (verdict) {
    case HAND_OVER: break;
    case NO_SCRIPT: printf("No hand-over: " RAMDISK_DIR "/%s was not decrypted\n", script); return -1;
    case SCRIPT_NOT_EXECUTABLE: printf("No hand-over: " RAMDISK_DIR "/%s is not executable\n", script); return -1;
    case SCRIPTS_ONE_FILE: printf("No hand-over: " CHECK_SCRIPT " and " PATCH_SCRIPT " are one file\n"); return -1;
    case NOT_AS_SIGNED: printf("No hand-over: the package is not as signed\n"); return -1;
    case NOT_DECRYPTED:
        printf("No hand-over: %lu of the signed package's files were not decrypted\n", run->end_faults);
        return -1;
    }
    // What a signed package's scripts create, the device runs next: it is
    // writable by no one but root, whatever umask the launcher had (002
    // would give the front end's group write).
    if (run->signed_list != nullptr) umask(022);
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
    ignore_launcher_signals();
    if (fill_standard_descriptors() != 0) return -1;  // nothing is touched yet
    keep_messages_whole();
    // The package key is the device's one secret: no core file holds it and
    // no other process reads this one's memory.
    prctl(PR_SET_DUMPABLE, 0);
    // A device built with a signing key refuses a package without a list
    // that verifies before it stops anything: the camera stays as it was.
    SignedList list;
    SignedList* signed_list;
    int root_fd;
    MadeTree made = {-1, {}};
    if (load_signed_list(&list, &signed_list, &root_fd, &made) != 0) {
        crypto_end();
        fflush(stdout);
        return -1;
    }
    prepare_device();
    system(REMOUNT_COMMAND);
    if (argc > 1 && strcmp(argv[1], "-d") == 0) decrypt_only = true;
    PackageKey key = {};
    if (build_package_key(&key) != 0) return -1;

    DecryptRun run = {};
    run.root = RAMDISK_DIR;
    run.root_fd = root_fd;
    // Devices with the package verifier get flash images without a trailer.
    run.flash_trailer = access(PACKAGE_VERIFIER, F_OK) != 0;
    run.key = &key;
    run.steps = &DEVICE_STEPS;
    run.signed_list = signed_list;
    if (signed_list != nullptr) run.made = &made;
    run.threads = usable_threads();
    run.slice_min = SLICE_MIN;
    crypto_begin();
    decrypt_package(&run);
    crypto_end();
    wipe_package_key(&key);
    finish_made(&run);
    say_untold();

    // The shell that replaces this process would lose whatever is still in
    // standard output's buffer.
    fflush(stdout);
    if (!decrypt_only) return hand_over(&run);
    return signed_verdict(&run) == HAND_OVER ? 0 : -1;
}

}  // namespace upgrade
