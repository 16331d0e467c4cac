// What the tests of a device built with a signing key share: the device's
// stand-ins, the sample as a packager keeps it, and what the build was
// made to take (tests/signed_build_test.sh).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "device_software.h"
#include "package_tool.h"
#include "sandbox.h"
#include "support.h"

namespace testsupport {

inline std::string env(const char* name) {
    const char* value = getenv(name);
    return value != nullptr ? value : "";
}

inline std::string read_if_any(const std::string& path) {
    return access(path.c_str(), F_OK) == 0 ? read_file(path) : "";
}

inline const std::string RAMDISK = "/mnt/ramdisk";

// How many keys the device's ring holds, as its lines say it.
inline std::string ring_keys() {
    const std::string ring = read_file(env("KEY_RING"));
    size_t n = 0;
    for (size_t at = 0; (at = ring.find("BEGIN PUBLIC KEY", at)) != std::string::npos; at++) n++;
    return std::to_string(n);
}

// Stand-ins for killall and the init scripts that note what they were asked.
struct Device {
    std::string dir, log;
    Options opts;

    explicit Device(const std::string& program) : dir(make_temp_dir()), log(dir + "/log") {
        run("mkdir '" + dir + "/bin' '" + dir + "/init.d'");
        write_file(dir + "/bin/killall", "#!/bin/sh\necho \"killall $*\" >>" + log + "\n", 0755);
        for (const auto& s : SERVICES) write_file(dir + "/init.d/" + s, "#!/bin/sh\necho \"" + s + " $1\" >>" + log + "\n", 0755);
        opts.program = program;
        opts.bin = dir + "/bin";
        opts.init_d = dir + "/init.d";
    }
    bool prepared() const { return !read_if_any(log).empty(); }
};

// The sample, as a packager keeps it: nothing writable by others.
inline std::string plain_sample() {
    const std::string plain = make_temp_dir() + "/plain";
    EXPECT_EQ(0, run("cp -a '" + SAMPLE + "' '" + plain + "' && chmod -R go-w '" + plain + "'"));
    return plain;
}

// What the device was built to take, as encrypt and verify say it.
// The name holds a byte of each kind that a define on the compiler's command
// line changed on its way: a quote (string literals join), make's $(...),
// CMake's list separator. The build writes it byte for byte.
inline const std::string DEVICE = "cam\"x1;$(X)";
inline const std::string FOR_DEVICE = " --compatible '" + DEVICE + "' --version 2.4.9 ";
inline const std::string AS_DEVICE = " --compatible '" + DEVICE + "' --min-version 2.4.9 ";

// The id a list names its key by: the SHA-256 of the public key's DER form.
// `in`: openssl pkey's options for the key file, a private key by default.
inline std::string key_id(const std::string& key, const std::string& in = "") {
    const std::string der = make_temp_dir() + "/key.der";
    EXPECT_EQ(0, run("openssl pkey " + in + " -in '" + key + "' -pubout -outform DER -out '" + der + "'"));
    return hex_sha256(read_file(der));
}

}  // namespace testsupport
