// SPDX-License-Identifier: Zlib
// Tests of the signatures mpqhost checks, run as a user runs it: archives
// signed the way their makers sign them (tools/format/signing.h, written
// apart from mpqhost's checks) with RSA key pairs made here, the public
// halves given to mpqhost through MPQHOST_SIGNATURE_KEYS; a weak
// signature in "(signature)", a strong one after a Warcraft III map, and
// both. A changed byte, a renamed map and an unknown key must fail verify.
// The built-in public keys are checked against their published modulus
// and sizes.
#include "tools/format/content.h"
#include "tools/format/signing.h"
#include "tools/format/writer.h"
#include "tools/mpqhost/signature.h"
#include "tests/support/tool_support.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <string>
#include <vector>

#ifndef MPQHOST_PATH
#error "MPQHOST_PATH must name the built mpqhost"
#endif

namespace {

using tools_test::Result;

// The 512-bit weak key's modulus as published, most significant first.
const char *const weak_modulus =
    "92627704bfb882cc0523b90cb1ac0459272175968d025eda47dd7c49371bf8faeb0e0a92167557ad51b78ccb68c5"
    "426290ee9fb14bc118e430349ea4ed6ad837";

class Signatures : public tools_test::TempDirTest {
  protected:
    // Made once: a 512-bit pair for weak signatures, a 2048-bit pair for
    // strong ones.
    static EVP_PKEY *weak_key, *strong_key;
    static void SetUpTestSuite() {
        weak_key = EVP_RSA_gen(512);
        strong_key = EVP_RSA_gen(2048);
        ASSERT_TRUE(weak_key && strong_key);
    }
    static void TearDownTestSuite() {
        EVP_PKEY_free(weak_key);
        EVP_PKEY_free(strong_key);
    }

    std::string pem;
    void SetUp() override {
        TempDirTest::SetUp();
        pem = (root / "keys.pem").string();
        FILE *f = fopen(pem.c_str(), "w");
        ASSERT_TRUE(f);
        EXPECT_EQ(PEM_write_PUBKEY(f, weak_key), 1);
        EXPECT_EQ(PEM_write_PUBKEY(f, strong_key), 1);
        fclose(f);
    }

    // mpqhost with the real plugin, knowing the test keys unless `known` is false.
    Result host(std::vector<std::string> args, bool known = true) {
        args.insert(args.begin(), {"--plugin", MPQ_PLUGIN_PATH});
        tools_test::Run how;
        if (known) how.env = {{"MPQHOST_SIGNATURE_KEYS", pem}};
        return tools_test::run(MPQHOST_PATH, args, how);
    }
    std::string weak_key_name() const { return "key 1 of " + pem; }
    std::string strong_key_name() const { return "key 2 of " + pem; }

    // A few files with their CRC32 and MD5 recorded, and "(signature)"
    // signed with the weak key when `weak`.
    std::vector<uint8_t> archive_bytes(bool weak, mpqf::Archive *built = nullptr) {
        mpqf::ArchiveSpec spec;
        spec.attributes = true;
        spec.attributes_flags = mpqf::A_CRC32 | mpqf::A_MD5;
        spec.files.push_back(mpqf::file("war3map.j", mpqf::game_text_bytes(9000, 4)));
        spec.files.push_back(mpqf::file("units\\a.slk", mpqf::game_record_bytes(20000, 5)));
        if (weak) spec.files.push_back(mpqf::weak_signature_file());
        mpqf::Archive a = mpqf::build(spec);
        std::vector<uint8_t> bytes = a.bytes;
        if (weak) {
            const mpqf::BlockInfo *sig = a.find("(signature)");
            EXPECT_TRUE(sig && mpqf::sign_weak(bytes, 0, *sig, weak_key));
        }
        if (built) *built = std::move(a);
        return bytes;
    }

    // A Warcraft III map: the 512-byte "HM3W" block, the archive, and the
    // strong signature made under `signed_as`.
    std::vector<uint8_t> map_bytes(const std::string &signed_as, bool weak = false) {
        std::vector<uint8_t> file(512, 0);
        file[0] = 'H', file[1] = 'M', file[2] = '3', file[3] = 'W';
        const std::vector<uint8_t> archive = archive_bytes(weak);
        file.insert(file.end(), archive.begin(), archive.end());
        const std::vector<uint8_t> sig = mpqf::strong_signature(file, signed_as, strong_key);
        EXPECT_EQ(sig.size(), 260u);
        file.insert(file.end(), sig.begin(), sig.end());
        return file;
    }

    std::string put(const std::string &leaf, const std::vector<uint8_t> &bytes) {
        const std::string path = (root / leaf).string();
        EXPECT_TRUE(mpqf::write_file(path, bytes));
        return path;
    }
};
EVP_PKEY *Signatures::weak_key = nullptr;
EVP_PKEY *Signatures::strong_key = nullptr;

const std::string weak_what = "weak signature in \"(signature)\"";
std::string strong_what(const std::string &as) {
    return "strong signature after the archive, checked as \"" + as + "\"";
}

TEST_F(Signatures, WeakSignatureVerifiesUnderItsKeyOnly) {
    const std::string a = put("a.mpq", archive_bytes(true));
    Result r = host({"verify", a});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n" + a + ": " + weak_what + ": verified by " + weak_key_name() + "\n"),
              std::string::npos)
        << r.out;
    r = host({"info", a});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(
        r.out.find("\nsignature:       " + weak_what + ": verified by " + weak_key_name() + "\n"),
        std::string::npos)
        << r.out;

    // Without the test key only the built-in keys are tried.
    r = host({"verify", a}, false);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("mpqhost: " + a + ": " + weak_what +
                         ": does not verify: signed by no key mpqhost knows (tried the "
                         "Blizzard weak key)\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("signature"), std::string::npos) << r.out;
}

TEST_F(Signatures, ChangedBytesFailTheWeakSignature) {
    mpqf::Archive built;
    const std::vector<uint8_t> signed_bytes = archive_bytes(true, &built);
    const mpqf::BlockInfo *sig = built.find("(signature)");
    const mpqf::BlockInfo *j = built.find("war3map.j");
    ASSERT_TRUE(sig && j);
    const std::string differs =
        "does not verify: the archive differs from what " + weak_key_name() + " signed";
    const std::string unknown = "does not verify: signed by no key mpqhost knows";
    struct Case {
        const char *what;
        uint64_t at;
        std::string verdict; // empty: still verifies
    };
    const Case cases[] = {
        // The digest takes all of "(signature)" as zeros, its leading words too.
        {"the first word of \"(signature)\"", sig->pos, ""},
        {"the last byte of \"(signature)\"", sig->pos + 71, unknown},
        {"the first byte of the signature", sig->pos + 8, unknown},
        {"a byte of a file's data", j->pos + 5, differs},
        {"the header's last byte", 31, differs},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = signed_bytes;
        bytes[c.at] ^= 0x20;
        const std::string a = put("changed.mpq", bytes);
        Result r = host({"verify", a});
        const std::string line = a + ": " + weak_what + ": ";
        if (c.verdict.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.out.find(line + "verified by " + weak_key_name()), std::string::npos)
                << r.out;
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find(line + c.verdict), std::string::npos) << r.err;
        }
    }
}

TEST_F(Signatures, StrongSignatureCoversTheWholeFileAndItsName) {
    const std::vector<uint8_t> map = map_bytes("(2)Test.w3x");
    const std::string a = put("(2)Test.w3x", map);
    Result r = host({"verify", a});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(a + ": " + strong_what("(2)TEST.W3X") + ": verified by " +
                         strong_key_name() + "\n"),
              std::string::npos)
        << r.out;
    r = host({"info", a});
    EXPECT_NE(r.out.find("\nsignature:       " + strong_what("(2)TEST.W3X") + ": verified by " +
                         strong_key_name() + "\n"),
              std::string::npos)
        << r.out;

    // Renamed, it verifies only under the name it was signed under; a
    // folder in that name does not count, nor does letter case.
    const std::string renamed = put("renamed.w3x", map);
    r = host({"verify", renamed});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(renamed + ": " + strong_what("RENAMED.W3X") +
                         ": does not verify: the file under that name differs from what " +
                         strong_key_name() + " signed\n"),
              std::string::npos)
        << r.err;
    for (const char *name : {"(2)Test.w3x", "Maps/(2)test.W3X", "Maps\\(2)TEST.w3x"}) {
        SCOPED_TRACE(name);
        r = host({"verify", "--signed-name", name, renamed});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(strong_what("(2)TEST.W3X") + ": verified by " + strong_key_name()),
                  std::string::npos)
            << r.out;
    }
    r = host({"info", "--signed-name=(2)Test.w3x", renamed});
    EXPECT_NE(r.out.find(strong_what("(2)TEST.W3X") + ": verified by"), std::string::npos) << r.out;

    // The map block before the archive is signed too; a changed signature
    // byte is no key's; the built-in key is tried.
    struct Case {
        const char *what;
        size_t at;
        bool known;
        std::string verdict;
    };
    const Case cases[] = {
        {"a byte of the map block", 100, true, "the file under that name differs from"},
        {"the first byte after the archive", map.size() - 260, true, ""},
        {"a byte of the signature", map.size() - 1, true, "signed by no key mpqhost knows"},
        {"no test key", 0, false,
         "signed by no key mpqhost knows (tried the Warcraft III map key)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = map;
        if (c.known) bytes[c.at] ^= 0x01;
        const std::string changed = put("(2)Test.w3x", bytes);
        r = host({"verify", changed}, c.known);
        if (c.verdict.empty()) { // "NGIS" no more: no strong signature to check
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out.find("strong signature"), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find(strong_what("(2)TEST.W3X") + ": does not verify: " + c.verdict),
                      std::string::npos)
                << r.err;
        }
    }
}

TEST_F(Signatures, BothSignaturesAreChecked) {
    const std::string a = put("both.w3x", map_bytes("both.w3x", true));
    Result r = host({"info", a});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nsignature:       " + weak_what + ": verified by " + weak_key_name() +
                         "\nsignature:       " + strong_what("BOTH.W3X") + ": verified by " +
                         strong_key_name() + "\n"),
              std::string::npos)
        << r.out;
    r = host({"verify", a});
    EXPECT_EQ(r.status, 0) << r.err;
    r = host({"verify", "--signed-name", "other.w3x", a});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(weak_what + ": verified by"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(strong_what("OTHER.W3X") + ": does not verify"), std::string::npos)
        << r.err;
}

TEST_F(Signatures, AnUnsignedArchiveHasNone) {
    const std::string a = put("plain.mpq", archive_bytes(false));
    Result r = host({"info", a});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nsignature:       none\n"), std::string::npos) << r.out;
    r = host({"verify", a});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("signature"), std::string::npos) << r.out;
    // --signed-name belongs to verify and info only.
    r = host({"list", "--signed-name", "x", a});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--signed-name does not belong to 'list'"), std::string::npos) << r.err;
}

TEST_F(Signatures, AKeyFileThatCannotBeReadIsSaid) {
    const std::string a = put("a.mpq", archive_bytes(true));
    const std::string none = (root / "none.pem").string();
    Result r = tools_test::run(MPQHOST_PATH, {"--plugin", MPQ_PLUGIN_PATH, "verify", a},
                               tools_test::Run{{{"MPQHOST_SIGNATURE_KEYS", none}}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("MPQHOST_SIGNATURE_KEYS=" + none + ": cannot read"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(weak_what + ": does not verify: signed by no key"), std::string::npos)
        << r.err;
}

TEST(SignatureKeys, TheBuiltInKeysLoadWithTheirPublishedSizes) {
    const std::vector<mpqhost::KeyFacts> keys = mpqhost::builtin_key_facts();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].name, "the Blizzard weak key");
    EXPECT_EQ(keys[0].bits, 512);
    EXPECT_EQ(keys[0].exponent, 65537u);
    EXPECT_EQ(keys[0].modulus, weak_modulus);
    EXPECT_EQ(keys[1].name, "the Warcraft III map key");
    EXPECT_EQ(keys[1].bits, 2048);
    EXPECT_EQ(keys[1].exponent, 65537u);
    EXPECT_EQ(keys[1].modulus.size(), 512u);
}

TEST(SignatureKeys, TheSignedNameIsThePlainNameInUpperCase) {
    EXPECT_EQ(mpqhost::strong_signed_name("(2)Korea.w3x"), "(2)KOREA.W3X");
    EXPECT_EQ(mpqhost::strong_signed_name("/tmp/maps/(2)Korea.w3x"), "(2)KOREA.W3X");
    EXPECT_EQ(mpqhost::strong_signed_name("Maps\\Frozen Throne\\(4)Twisted Meadows.w3x"),
              "(4)TWISTED MEADOWS.W3X");
}

} // namespace
