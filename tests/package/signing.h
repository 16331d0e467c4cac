// Signing keys made by the tests, never committed: ECDSA over P-256.
#pragma once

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

}  // namespace testsupport
