// SPDX-License-Identifier: Zlib
// Signing archives the way their makers sign them, for tests that check
// signatures with a key pair of their own (the checks are mpqhost's,
// tools/mpqhost/signature.h, written apart from this).
//
// Weak signature: the file "(signature)", stored as it is, 72 bytes: two
// 32-bit words of 0, then the 64-byte signature as a little-endian
// integer. The signed digest is the MD5 of the archive from its header for
// the archive size the header records, with the stored bytes of
// "(signature)" taken as zeros; the signature is RSA PKCS #1 v1.5 over the
// DigestInfo of that MD5, with a 512-bit key.
//
// Strong signature: "NGIS" and a 256-byte little-endian integer s, right
// after the archive. With a 2048-bit key, s = m^d mod n, where m, written
// as 256 bytes little-endian, holds the SHA-1 of the file from byte 0 to
// the archive's end followed by the file's name in upper case (bytes 0 to
// 19), 0xBB (bytes 20 to 254) and 0x0B (byte 255).
#pragma once

#include "tools/format/writer.h"

#include <openssl/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mpqf {

// "(signature)" as an archive holds it before it is signed: 72 zero bytes,
// stored as they are, in no list file.
FileSpec weak_signature_file();

// Signs the archive that starts at `base` in `file` (a built archive's
// bytes, behind `base` bytes of other data) with a weak signature in its
// "(signature)" file `sig` (a block of the built archive, whose position
// counts from the archive's start) under the 512-bit private key `key`.
// False when libcrypto refuses.
bool sign_weak(std::vector<uint8_t> &file, uint64_t base, const BlockInfo &sig, EVP_PKEY *key);

// The 260 bytes of a strong signature for `file` (the whole file, up to
// the archive's end), signed under the file name `name` (upper-cased here)
// with the 2048-bit private key `key`; empty when libcrypto refuses.
std::vector<uint8_t> strong_signature(const std::vector<uint8_t> &file, const std::string &name,
                                      EVP_PKEY *key);

} // namespace mpqf
