// Whether this build reaches keys in tokens: libp11's engine needs
// libcrypto 3 with engines (libcrypto 1.0.2, the devices' series, has no
// such engine in Debian), and the check of what a URI names needs the
// PKCS#11 header (p11-kit's).
#pragma once

#include <openssl/opensslconf.h>
#include <openssl/opensslv.h>

#if OPENSSL_VERSION_NUMBER >= 0x30000000L && !defined(OPENSSL_NO_ENGINE) && __has_include(<p11-kit/pkcs11.h>)
#define UPGRADE_TOKENS 1
#endif
