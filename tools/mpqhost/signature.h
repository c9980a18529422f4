// SPDX-License-Identifier: Zlib
// The signatures an archive carries, checked against the public keys
// mpqhost knows.
//
// Weak signature: the file "(signature)", stored as it is (72 bytes: two
// 32-bit words of 0, then a 64-byte little-endian integer s). Its digest is
// the MD5 of the archive from its header for the archive size the header
// records, with the stored bytes of "(signature)" taken as zeros. It
// verifies under a 512-bit RSA key when s^e mod n, as 64 bytes big-endian,
// is the PKCS #1 v1.5 encoding of that MD5 (DigestInfo of MD5).
//
// Strong signature: the 260 bytes right after the archive's last byte,
// "NGIS" then a 256-byte little-endian integer s. Its digest is the SHA-1
// of the file from byte 0 (whatever lies before the archive included) to
// the archive's end, followed by the file's own name in upper case with no
// folder and no terminator, so a renamed file verifies only under its
// original name. It verifies under a 2048-bit RSA key when s^e mod n,
// written as 256 bytes little-endian, holds the digest in bytes 0 to 19,
// 0xBB in bytes 20 to 254 and 0x0B in byte 255.
//
// The keys: Blizzard's weak key (512 bits) and the Warcraft III map key
// (2048 bits), both with exponent 65537, and for testing one's own signed
// archives the public keys in the PEM file that the environment variable
// MPQHOST_SIGNATURE_KEYS names.
#pragma once

#include "tools/mpqhost/tables.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mpqhost {

// Names the PEM file of extra public keys.
inline constexpr const char *signature_keys_variable = "MPQHOST_SIGNATURE_KEYS";

// What one check of a signature found.
struct SignatureCheck {
    bool strong = false;
    std::string signed_name; // strong: the name its digest was taken with
    bool verified = false;
    std::string key; // verified: the key's name ("the Warcraft III map key")
    std::string why; // not verified: why not
};

// Checks every signature the archive file at `path` carries: the weak one
// when `weak_block` (the block "(signature)" names, or -1) holds one, the
// strong one when "NGIS" follows the archive. `signed_name` is the name a
// strong signature is checked under; empty takes the file's own name.
// Needs `t.read`; returns no check without it. A file of extra keys that
// cannot be used is said in `key_problem` (the built-in keys are tried).
std::vector<SignatureCheck> check_signatures(const std::string &path, const Tables &t,
                                             int32_t weak_block, const std::string &signed_name,
                                             std::string &key_problem);

// "weak signature in \"(signature)\"" or "strong signature after the
// archive, checked as \"(2)KOREA.W3X\"".
std::string signature_what(const SignatureCheck &c);
// "verified by the Blizzard weak key" or "does not verify: WHY".
std::string signature_result(const SignatureCheck &c);

// The name a strong signature covers for a file name: the part after the
// last '/' or '\', in upper case.
std::string strong_signed_name(const std::string &file_name);

// The built-in keys as loaded, for checking them.
struct KeyFacts {
    std::string name;
    int bits = 0;        // 0: did not load
    std::string modulus; // hex, most significant first, lower case
    uint64_t exponent = 0;
};
std::vector<KeyFacts> builtin_key_facts();

} // namespace mpqhost
