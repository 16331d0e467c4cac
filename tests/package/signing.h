// Signing keys made by the tests, never committed: ECDSA over P-256.
#pragma once

#include <unistd.h>

#include <string>

#include "support.h"

namespace testsupport {

// A new private key in PEM, in a fresh directory; its public half beside it
// as <path>.pub.
inline std::string make_signing_key() {
    const std::string path = make_temp_dir() + "/signing.pem";
    if (run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" + path +
            "' 2>/dev/null && openssl pkey -in '" + path + "' -pubout -out '" + path + ".pub'") != 0)
        return "";
    return path;
}

// Signs the list at `path` again with the private key at `key`, as a
// packager would who signs what encrypt refuses.
inline int resign(const std::string& path, const std::string& key) {
    std::string text = read_file(path);
    text.erase(text.rfind("signature "));
    write_file(path + ".body", text);
    const int status = run("openssl dgst -sha256 -sign '" + key + "' '" + path +
                           ".body' | od -An -v -tx1 | tr -d ' \\n' >'" + path + ".sig'");
    const std::string sig = read_file(path + ".sig");
    unlink((path + ".body").c_str());
    unlink((path + ".sig").c_str());
    write_file(path, text + "signature " + sig + "\n");
    return status;
}

}  // namespace testsupport
