// SPDX-License-Identifier: Zlib
// Signing with a private key: the weak signature written into
// "(signature)", the strong one made to be appended after the archive
// (the layouts and digests are in signing.h). The digests are taken over
// the bytes in memory, the RSA operations are libcrypto's.
#include "tools/format/signing.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace mpqf {

namespace {

// The private operation on `m` (big-endian) with PKCS #1 v1.5 and MD5, or
// raw; the result big-endian, as long as the modulus.
std::vector<uint8_t> private_op(EVP_PKEY *key, const uint8_t *m, size_t len, bool pkcs1_md5) {
    std::vector<uint8_t> out;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t n = 0;
    bool ok =
        ctx && EVP_PKEY_sign_init(ctx) > 0 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx, pkcs1_md5 ? RSA_PKCS1_PADDING : RSA_NO_PADDING) > 0 &&
        (!pkcs1_md5 || EVP_PKEY_CTX_set_signature_md(ctx, EVP_md5()) > 0) &&
        EVP_PKEY_sign(ctx, nullptr, &n, m, len) > 0;
    out.resize(n);
    ok = ok && EVP_PKEY_sign(ctx, out.data(), &n, m, len) > 0;
    EVP_PKEY_CTX_free(ctx);
    ERR_clear_error();
    if (!ok || n != size_t(EVP_PKEY_get_size(key))) return {};
    return out;
}

} // namespace

FileSpec weak_signature_file() {
    FileSpec f = file("(signature)", std::vector<uint8_t>(72, 0), Storage::Stored, Packing::None);
    f.in_listfile = false;
    return f;
}

bool sign_weak(std::vector<uint8_t> &file, uint64_t base, const BlockInfo &sig, EVP_PKEY *key) {
    if (base + 32 > file.size() || sig.stored_size != 72) return false;
    uint32_t archive_size;
    std::memcpy(&archive_size, file.data() + base + 8, 4);
    const uint64_t at = base + sig.pos;
    if (base + archive_size > file.size() || at + 72 > base + archive_size) return false;
    std::vector<uint8_t> archive(file.begin() + long(base),
                                 file.begin() + long(base + archive_size));
    std::fill(archive.begin() + long(sig.pos), archive.begin() + long(sig.pos + 72), 0);
    uint8_t digest[16];
    unsigned len = 0;
    if (!EVP_Digest(archive.data(), archive.size(), digest, &len, EVP_md5(), nullptr)) return false;
    const std::vector<uint8_t> s = private_op(key, digest, sizeof digest, true);
    if (s.size() != 64) return false;
    std::fill(file.begin() + long(at), file.begin() + long(at + 8), 0);
    std::reverse_copy(s.begin(), s.end(), file.begin() + long(at + 8));
    return true;
}

std::vector<uint8_t> strong_signature(const std::vector<uint8_t> &file, const std::string &name,
                                      EVP_PKEY *key) {
    std::string upper = name;
    for (char &c : upper)
        c = char(toupper(static_cast<unsigned char>(c)));
    std::vector<uint8_t> hashed = file;
    hashed.insert(hashed.end(), upper.begin(), upper.end());
    uint8_t block[256]; // little-endian
    unsigned len = 0;
    if (!EVP_Digest(hashed.data(), hashed.size(), block, &len, EVP_sha1(), nullptr) || len != 20)
        return {};
    std::memset(block + 20, 0xBB, 235);
    block[255] = 0x0B;
    uint8_t m[256];
    std::reverse_copy(block, block + 256, m);
    const std::vector<uint8_t> s = private_op(key, m, sizeof m, false);
    if (s.size() != 256) return {};
    std::vector<uint8_t> out(260);
    std::memcpy(out.data(), "NGIS", 4);
    std::reverse_copy(s.begin(), s.end(), out.begin() + 4);
    return out;
}

} // namespace mpqf
