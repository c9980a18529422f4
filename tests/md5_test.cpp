// MD5 against the test suite of RFC 1321 (appendix A.5), whole and fed in
// pieces that straddle the 64-byte blocks.
#include "common/md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string hex(const uint8_t d[16]) {
    std::string s;
    char b[3];
    for (int i = 0; i < 16; i++) {
        snprintf(b, sizeof b, "%02x", d[i]);
        s += b;
    }
    return s;
}

struct Vector {
    const char *message, *digest;
};
const Vector rfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, Rfc1321TestSuite) {
    uint8_t empty[16];
    md5::digest(nullptr, 0, empty); // an empty buffer may have no address
    EXPECT_EQ(hex(empty), rfc1321[0].digest);
    for (const Vector &v : rfc1321) {
        SCOPED_TRACE(v.message);
        const std::string m = v.message;
        uint8_t d[16];
        md5::digest(m.data(), m.size(), d);
        EXPECT_EQ(hex(d), v.digest);
        // The same message in pieces of every size from 1 to 70 bytes.
        for (size_t piece = 1; piece <= 70; piece++) {
            md5::State s;
            md5::init(s);
            for (size_t at = 0; at < m.size(); at += piece)
                md5::update(s, m.data() + at, std::min(piece, m.size() - at));
            md5::finish(s, d);
            ASSERT_EQ(hex(d), v.digest) << "pieces of " << piece;
        }
    }
}

} // namespace
