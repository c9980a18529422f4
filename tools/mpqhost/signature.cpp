// SPDX-License-Identifier: Zlib
// The checks of the weak and the strong signature (the layouts, digests
// and keys are in signature.h), over the archive file read by the tool
// itself, with RSA and the digests of libcrypto. A signature is tried
// under every key of its size; one whose recovered block has the right
// form but another digest tells a changed archive from an unknown signer.
#include "tools/mpqhost/signature.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace mpqhost {

namespace {

// Each signature is checked in the same steps: find its stored bytes, digest the part of the file
// it covers, turn s from little-endian to big-endian, and let judge try the keys whose size equals
// that of s. check_signatures drives this and loads the keys only once a signature is found. The
// sizes add up as 8 + 64 = 72 for the weak file and 4 + 256 = 260 for the strong block.
constexpr size_t weak_file_size = 72;   // "(signature)": 8 bytes of 0, then s
constexpr size_t weak_sig_size = 64;    // a 512-bit s
constexpr size_t strong_size = 260;     // "NGIS" and s
constexpr size_t strong_sig_size = 256; // a 2048-bit s
constexpr size_t sha1_size = 20;

const char *const weak_key_pem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFwwDQYJKoZIhvcNAQEBBQADSwAwSAJBAJJidwS/uILMBSO5DLGsBFknIXWWjQJe\n"
    "2kfdfEk3G/j66w4KkhZ1V61Rt4zLaMVCYpDun7FLwRjkMDSepO1q2DcCAwEAAQ==\n"
    "-----END PUBLIC KEY-----\n";

const char *const warcraft3_key_pem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA1BwklUUQ3UvjizOBRoF5\n"
    "yyOVc7KD+oGOQH5i6eUk1yfs0luCC70kNucNrfqhmviywVtahRse1JtXCPrx2bd3\n"
    "iN8Dx91fbkxjYIOGTsjYoHKTp0BbaFkJih776fcHgnFSb+7mJcDuJVvJOXxEH6w0\n"
    "1vo6VtujCqj1arqbyoal+xtAaczF3us5cOEp45sR1zAWTn1+7omN7VWV4QqJPaDS\n"
    "gBSESc0l1grO0i1VUSumayk7yBKIkb+LBvcG6WnYZHCi7VdLmaxER5m8oZfER66b\n"
    "heHoiSQIZf9PAY6Guw2DT5BTc54j/AaLQAKf2qcRSgQLVo5kQaddF3rCpsXoB/74\n"
    "6QIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

struct Builtin {
    const char *name, *pem;
};
// The names end up in the result text, as in "verified by the Blizzard weak key". These keys are
// tried before those from the environment.
const Builtin builtin_keys[] = {
    {"the Blizzard weak key", weak_key_pem},
    {"the Warcraft III map key", warcraft3_key_pem},
};

struct Key {
    std::string name;
    EVP_PKEY *pkey;
};

// The keys of one check; it owns them.
struct KeyRing {
    std::vector<Key> keys;
    KeyRing() = default;
    // A copy would hold the same raw pointers, and both destructors would free them.
    KeyRing(const KeyRing &) = delete;
    KeyRing &operator=(const KeyRing &) = delete;
    ~KeyRing() {
        for (Key &k : keys)
            EVP_PKEY_free(k.pkey);
    }
};

// The caller owns the key returned; null means the text did not parse. The length -1 makes OpenSSL
// take the text up to its terminating zero.
EVP_PKEY *key_from_pem(const char *pem) {
    BIO *bio = BIO_new_mem_buf(pem, -1);
    if (!bio) return nullptr;
    EVP_PKEY *k = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return k;
}

// The built-in keys, then those of the file MPQHOST_SIGNATURE_KEYS names.
void load_keys(KeyRing &ring, std::string &problem) {
    for (const Builtin &b : builtin_keys) {
        EVP_PKEY *k = key_from_pem(b.pem);
        assert(k && "a built-in key loads");
        if (k) ring.keys.push_back({b.name, k});
    }
    const char *path = getenv(signature_keys_variable);
    // Unset and empty both mean that there are no extra keys, which is not a problem to report.
    if (!path || !*path) return;
    BIO *bio = BIO_new_file(path, "r");
    if (!bio) {
        problem =
            std::string(signature_keys_variable) + "=" + path + ": cannot read: " + strerror(errno);
        ERR_clear_error();
        return;
    }
    size_t n = 0;
    // Reading stops at the first failure, be it the end of the file or a key that does not parse;
    // the keys before it are kept. They are named by position, "key 1 of PATH" first.
    while (EVP_PKEY *k = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr))
        ring.keys.push_back({"key " + std::to_string(++n) + " of " + path, k});
    BIO_free(bio);
    ERR_clear_error(); // the end of the file reads as an error
    if (!n) problem = std::string(signature_keys_variable) + "=" + path + ": no public key in it";
}

// The archive file, read by position.
struct File {
    int fd;
    // A failed open leaves fd at -1, which check_signatures tests before any read.
    explicit File(const std::string &path) : fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~File() {
        if (fd >= 0) close(fd);
    }
    File(const File &) = delete;
    File &operator=(const File &) = delete;
    // Succeeds only when all `len` bytes were read; reaching the end of the file earlier is a
    // failure. pread keeps no position, so the checks can share one descriptor in any order.
    bool read(uint64_t pos, uint8_t *dst, size_t len) const {
        while (len) {
            const ssize_t got = pread(fd, dst, len, off_t(pos));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            dst += got;
            pos += uint64_t(got);
            len -= size_t(got);
        }
        return true;
    }
};

// Feeds bytes [from, to) of the file to the digest, with [zero_from,
// zero_to) taken as zeros.
bool digest_range(const File &f, EVP_MD_CTX *md, uint64_t from, uint64_t to, uint64_t zero_from,
                  uint64_t zero_to) {
    // The file is read 1 MiB at a time, so memory use does not grow with the archive.
    std::vector<uint8_t> buf(1 << 20);
    for (uint64_t at = from; at < to;) {
        const size_t len = size_t(std::min<uint64_t>(buf.size(), to - at));
        if (!f.read(at, buf.data(), len)) return false;
        // Only the overlap of this chunk and the zeroed range is cleared. With `from` 0 and the
        // range 2097100 to 2097172, the second chunk clears its last 52 bytes and the third its
        // first 20, together 72. An empty range, as check_strong passes, clears nothing.
        for (uint64_t z = std::max(at, zero_from); z < std::min(at + len, zero_to); z++)
            buf[size_t(z - at)] = 0;
        if (!EVP_DigestUpdate(md, buf.data(), len)) return false;
        at += len;
    }
    return true;
}

// What `s` (big-endian) recovers to under `key`: the DigestInfo's digest
// with PKCS #1 v1.5 padding and MD5 (`pkcs1`), or the raw block.
bool recover(EVP_PKEY *key, const uint8_t *s, size_t len, bool pkcs1, std::vector<uint8_t> &out) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    bool ok = ctx && EVP_PKEY_verify_recover_init(ctx) > 0 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, pkcs1 ? RSA_PKCS1_PADDING : RSA_NO_PADDING) > 0 &&
              (!pkcs1 || EVP_PKEY_CTX_set_signature_md(ctx, EVP_md5()) > 0);
    size_t n = 0;
    // The first call only asks for the room needed; the second fills the buffer and sets n to the
    // true length, to which `out` is then cut.
    ok = ok && EVP_PKEY_verify_recover(ctx, nullptr, &n, s, len) > 0;
    out.assign(n, 0);
    ok = ok && EVP_PKEY_verify_recover(ctx, out.data(), &n, s, len) > 0;
    out.resize(ok ? n : 0);
    EVP_PKEY_CTX_free(ctx);
    // A key that does not fit fails here as a matter of course, so its errors are not left in
    // OpenSSL's queue for later calls.
    ERR_clear_error();
    return ok;
}

std::string key_list(const KeyRing &ring, size_t size) {
    std::string out;
    for (const Key &k : ring.keys)
        if (size_t(EVP_PKEY_get_size(k.pkey)) == size) out += (out.empty() ? "" : ", ") + k.name;
    return out.empty() ? "none of that size" : out;
}

// The verdict over every key of the signature's size, from `match`: 1 the
// key verifies it, 0 the block has its form but another digest, -1 not
// this key's.
template <typename Match>
void judge(SignatureCheck &c, const KeyRing &ring, size_t size, const char *changed,
           const Match &match) {
    // The first key whose block had the right form but another digest. The search goes on after
    // it, since a later key may still verify.
    std::string near;
    for (const Key &k : ring.keys) {
        if (size_t(EVP_PKEY_get_size(k.pkey)) != size) continue;
        const int m = match(k.pkey);
        if (m > 0) {
            c.verified = true;
            c.key = k.name;
            return;
        }
        if (m == 0 && near.empty()) near = k.name;
    }
    // With a near key the text reads, for example, "the archive differs from what the Blizzard
    // weak key signed"; without one it lists the keys of that size that were tried.
    c.why = near.empty() ? "signed by no key mpqhost knows (tried " + key_list(ring, size) + ")"
                         : changed + std::string(" what ") + near + " signed";
}

SignatureCheck check_weak(const File &f, const Tables &t, const Block &b, const KeyRing &ring) {
    SignatureCheck c;
    const uint32_t packed = mpqf::F_COMPRESSED | mpqf::F_IMPLODED | mpqf::F_ENCRYPTED;
    // The stored bytes are used directly as the signature, so a packed or encrypted block, or one
    // of another size, is turned down before it is read.
    if (b.stored_size != weak_file_size || b.file_size != weak_file_size || (b.flags & packed)) {
        c.why = "\"(signature)\" is not 72 bytes stored as they are";
        return c;
    }
    uint8_t stored[weak_file_size];
    if (!f.read(b.pos, stored, sizeof stored)) {
        c.why = "\"(signature)\" cannot be read";
        return c;
    }
    // Both ends are positions in the file: a header at 512 recording 10000 bytes gives 512 to
    // 10512.
    const uint64_t from = t.found.base, to = from + t.found.header.archive_size;
    // Tested before digesting, so that a cut-off file gets this reason and not the general read
    // failure below.
    if (to > t.file_size) {
        c.why = "the archive size the header records runs past the file's end";
        return c;
    }
    uint8_t digest[16];
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    const bool ok = md && EVP_DigestInit_ex(md, EVP_md5(), nullptr) &&
                    digest_range(f, md, from, to, b.pos, b.pos + b.stored_size) &&
                    EVP_DigestFinal_ex(md, digest, nullptr);
    EVP_MD_CTX_free(md);
    if (!ok) {
        c.why = "the archive cannot be read";
        return c;
    }
    uint8_t s[weak_sig_size]; // big-endian
    // s starts after the 8 leading bytes and is stored with its least significant byte first,
    // while OpenSSL expects the most significant first.
    std::reverse_copy(stored + 8, stored + weak_file_size, s);
    judge(c, ring, weak_sig_size, "the archive differs from", [&](EVP_PKEY *key) {
        std::vector<uint8_t> got;
        // A failed recovery or a length other than 16 means this is not the key's signature. Past
        // this line the padding was right, so a different digest points to changed data.
        if (!recover(key, s, sizeof s, true, got) || got.size() != sizeof digest) return -1;
        return memcmp(got.data(), digest, sizeof digest) == 0 ? 1 : 0;
    });
    return c;
}

// Where "NGIS" lies: right after the archive the header records, or else
// in the last 260 bytes of the file; -1 for none.
int64_t strong_at(const File &f, const Tables &t) {
    const uint64_t recorded = t.found.base + t.found.header.archive_size;
    // When the file is shorter than 260 bytes the second candidate is 0, which the size test below
    // rejects, so the subtraction never wraps. A header at 512 recording 10000 bytes in a file of
    // 10772 makes both candidates 10512.
    for (uint64_t end : {recorded, t.file_size >= strong_size ? t.file_size - strong_size : 0}) {
        uint8_t magic[4];
        if (end + strong_size <= t.file_size && f.read(end, magic, 4) &&
            memcmp(magic, "NGIS", 4) == 0)
            return int64_t(end);
    }
    return -1;
}

// `end` is where "NGIS" was found, which in the fallback case is not the end the header records;
// the digest runs from byte 0 up to that place.
SignatureCheck check_strong(const File &f, uint64_t end, const std::string &name,
                            const KeyRing &ring) {
    SignatureCheck c;
    c.strong = true;
    c.signed_name = name;
    uint8_t stored[strong_sig_size], s[strong_sig_size];
    uint8_t digest[sha1_size];
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    const bool ok =
        f.read(end + 4, stored, sizeof stored) && md &&
        EVP_DigestInit_ex(md, EVP_sha1(), nullptr) && digest_range(f, md, 0, end, 0, 0) &&
        EVP_DigestUpdate(md, name.data(), name.size()) && EVP_DigestFinal_ex(md, digest, nullptr);
    EVP_MD_CTX_free(md);
    if (!ok) {
        c.why = "the file cannot be read";
        return c;
    }
    std::reverse_copy(stored, stored + sizeof stored, s);
    judge(c, ring, strong_sig_size, "the file under that name differs from", [&](EVP_PKEY *key) {
        std::vector<uint8_t> got;
        // Without padding, recovery can succeed under a key that did not sign, so success alone
        // says nothing about the signer; the form test below decides that.
        if (!recover(key, s, sizeof s, false, got) || got.size() != sizeof s) return -1;
        std::reverse(got.begin(), got.end()); // little-endian, as the block is laid out
        // After the reversal the digest fills bytes 0 to 19, so the range tested for 0xBB is 20 to
        // 254, and byte 255 is tested by itself.
        if (got[strong_sig_size - 1] != 0x0B || !std::all_of(got.begin() + sha1_size, got.end() - 1,
                                                             [](uint8_t v) { return v == 0xBB; }))
            return -1;
        return memcmp(got.data(), digest, sizeof digest) == 0 ? 1 : 0;
    });
    return c;
}

std::string lower_hex(const BIGNUM *bn) {
    // OpenSSL allocates this text, so it is copied and then released with OPENSSL_free. If the
    // conversion fails the result is empty.
    char *h = BN_bn2hex(bn);
    std::string s = h ? h : "";
    OPENSSL_free(h);
    for (char &ch : s)
        ch = char(tolower(static_cast<unsigned char>(ch)));
    return s;
}

} // namespace

std::string strong_signed_name(const std::string &file_name) {
    // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
    // name. "maps/(2)Korea.w3x" becomes "(2)KOREA.W3X".
    std::string n = file_name.substr(file_name.find_last_of("/\\") + 1);
    for (char &ch : n)
        ch = char(toupper(static_cast<unsigned char>(ch)));
    return n;
}

std::vector<SignatureCheck> check_signatures(const std::string &path, const Tables &t,
                                             int32_t weak_block, const std::string &signed_name,
                                             std::string &key_problem) {
    std::vector<SignatureCheck> out;
    if (!t.read) return out;
    File f(path);
    // A file that cannot be opened gives the same empty list as one without signatures; no reason
    // is passed on.
    if (f.fd < 0) return out;
    // weak_block comes from outside, so its range is tested before it is used as an index; -1 and
    // blocks not flagged as existing count as no weak signature.
    const bool weak = weak_block >= 0 && size_t(weak_block) < t.blocks.size() &&
                      (t.blocks[size_t(weak_block)].flags & mpqf::F_EXISTS);
    const int64_t end = strong_at(f, t);
    if (!weak && end < 0) return out;
    KeyRing ring;
    // Runs only when there is something to check, so key_problem stays untouched for an archive
    // without signatures, even if the extra key file is unusable.
    load_keys(ring, key_problem);
    // The weak result, if there is one, comes before the strong one, and neither depends on how
    // the other turned out.
    if (weak) out.push_back(check_weak(f, t, t.blocks[size_t(weak_block)], ring));
    if (end >= 0)
        out.push_back(check_strong(
            f, uint64_t(end), strong_signed_name(signed_name.empty() ? path : signed_name), ring));
    return out;
}

std::string signature_what(const SignatureCheck &c) {
    return c.strong ? "strong signature after the archive, checked as \"" + c.signed_name + "\""
                    : "weak signature in \"(signature)\"";
}

std::string signature_result(const SignatureCheck &c) {
    return c.verified ? "verified by " + c.key : "does not verify: " + c.why;
}

std::vector<KeyFacts> builtin_key_facts() {
    std::vector<KeyFacts> out;
    for (const Builtin &b : builtin_keys) {
        KeyFacts k;
        k.name = b.name;
        // A key that does not load still gets an entry, with its name, 0 bits and an empty
        // modulus, so the list always matches builtin_keys in length and order.
        if (EVP_PKEY *key = key_from_pem(b.pem)) {
            k.bits = EVP_PKEY_get_bits(key);
            // Starting from null makes OpenSSL allocate both numbers, which are freed below;
            // BN_free accepts null if a call failed.
            BIGNUM *n = nullptr, *e = nullptr;
            if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) > 0) k.modulus = lower_hex(n);
            if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) > 0)
                k.exponent = BN_get_word(e);
            BN_free(n);
            BN_free(e);
            EVP_PKEY_free(key);
        }
        out.push_back(k);
    }
    return out;
}

} // namespace mpqhost
