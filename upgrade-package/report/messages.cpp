/*
 * Turns a fault of the walk into the stable code and the words a user is shown. The base text
 * comes from one table, and run_fault_text then puts a different finding in its place when the
 * system refused this user access. That replacement also counts in the run's `unread`, so the
 * lookup changes state and belongs to telling a fault once, as tell_fault does. Small helpers
 * build the path a fault names and the line that sums up a signed list.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "device.h"
#include "hex.h"
#include "report/report.h"

namespace upgrade {

// In plain words, never the crypto library's internal text: whoever reads it
// ships packages, and needs to know what is wrong with the package. The
// codes are verify --json's, stable across releases.
FaultText fault_text(Fault fault) {
    // The third value says whether errno explains the fault. Where it is false, tell_not_decrypted
    // drops the error number, and run_fault_text never takes the fault for a want of permission; a
    // new fault needs it set with both in mind.
    switch (fault) {
    case FAULT_DIR_OPEN: return {"dir_open", "the directory cannot be opened", true};
    case FAULT_PATH_LONG: {
        // Static because FaultText carries bare pointers: a local buffer would be gone before the
        // caller prints it. Each call writes the same text again, so earlier results stay valid.
        static char words[96];
        snprintf(words, sizeof words, "path too long for the device (%zu bytes at most under " RAMDISK_DIR ")",
                 TREE_PATH_MAX - 1);
        return {"path_too_long", words, false};
    }
    case FAULT_STAT: return {"stat", "its status cannot be read", true};
    case FAULT_OPEN: return {"open", "cannot be opened", true};
    case FAULT_LINK: return {"link", "is a symbolic link; the device does not decrypt links", false};
    case FAULT_SPECIAL: return {"special", "is a special file; the device decrypts regular files only", false};
    case FAULT_SPARSE:
        return {"sparse",
                "warning: has holes on this file system; read as the bytes it holds, as a front end that writes "
                "them lays it on the RAM disk (the device refuses a copy that keeps the holes)",
                false};
    case FAULT_EMPTY: return {"empty", "is empty; no ciphertext to decrypt", false};
    case FAULT_TOO_LARGE: return {"too_large", "too large to decrypt here", true};
    case FAULT_SHORT_FLASH: return {"short_flash", "shorter than the flash image's 8-byte trailer", false};
    case FAULT_LENGTH: return {"length", "the ciphertext's length is not a multiple of 16 bytes", false};
    case FAULT_PADDING: return {"padding", "the padding does not check: a wrong key, or a corrupt or cut end", false};
    case FAULT_CHANGED: return {"changed", "changed while it was read", false};
    case FAULT_UNLISTED: return {"unlisted", "not in the signed list; the device would not decrypt it", false};
    case FAULT_NOT_AS_SIGNED:
        return {"not_as_signed", "its kind, length or SHA-256 is not the signed list's; changed after signing", false};
    case FAULT_TRAILER_RULE:
        return {"trailer_rule",
                "its length is the signed list's but for the 8-byte trailer: made for devices of the other "
                "trailer rule (--no-trailer)",
                false};
    case FAULT_SIGNED_MODE: return {"signed_mode", "its mode is not the signed list's; changed after signing", false};
    case FAULT_SECOND_NAME:
        return {"second_name", "has a second name (a hard link); a signed package has one name per file", false};
    case FAULT_SIGNED_ABSENT: return {"signed_absent", "in the signed list, but not in the package", false};
    case FAULT_WRITABLE:
        return {"writable", "writable by group or others; a signed package lets no other process change it", false};
    // Only the device takes the root and makes its own copy; the tool never meets these.
    case FAULT_TAKE: return {"take", "cannot be made the device's own", true};
    case FAULT_MAKE: return {"make", "the device's copy cannot be made", true};
    }
    return {"unknown", "unknown fault", false};
}

std::string list_words(const uint8_t key_id[KEY_ID_LEN], const std::string& compatible, const std::string& version) {
    return "key " + hex_string(key_id, KEY_ID_LEN) + ", compatible " + (compatible.empty() ? "none" : compatible) +
           ", version " + (version.empty() ? "none" : version);
}

// The slash is put in whenever there is a name: "a/b" with "c" gives "a/b/c".
std::string fault_path(const char* path, const char* name) {
    return name != nullptr ? std::string(path) + "/" + name : std::string(path);
}

bool is_denied(int err) {
    return err == EACCES || err == EPERM;
}

// Call it once for each finding told, since every call adds to `unread`, even if the text is then
// thrown away.
FaultText unread_text(DecryptRun* run) {
    run->tool->unread++;
    return {"unread", "this user cannot read it, so what the device would do with it is not known", true};
}

FaultText run_fault_text(DecryptRun* run, Fault fault, int err) {
    const FaultText text = fault_text(fault);
    // With EACCES, FAULT_OPEN becomes "unread", while with ENOENT it stays "open". FAULT_LENGTH
    // stays "length" whatever `err` holds, because its text takes no errno.
    return text.with_errno && is_denied(err) ? unread_text(run) : text;
}

}  // namespace upgrade
