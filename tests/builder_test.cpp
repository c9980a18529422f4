// SPDX-License-Identifier: Zlib
// Anchors for the test archive builder. The builder and the plugin come
// from the same hands, so the builder is checked here against sources that
// do not depend on either: the format's well-known hash values, zlib's own
// decompressor, archives whose bytes are spelled out by hand, the worked
// DCL streams of the format description, and a small bit-level DCL parser
// whose codes come from the format's tables.
#include "tools/format/content.h"
#include "tools/format/writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace mpqf;

namespace {

using Bytes = std::vector<uint8_t>;

// Assembles the value from single bytes, lowest first, so the result does not depend on the host's
// byte order. A read past the end throws std::out_of_range from at().
uint32_t rd32(const Bytes &b, size_t at) {
    return uint32_t(b.at(at)) | uint32_t(b.at(at + 1)) << 8 | uint32_t(b.at(at + 2)) << 16 |
           uint32_t(b.at(at + 3)) << 24;
}
uint16_t rd16(const Bytes &b, size_t at) {
    return uint16_t(b.at(at) | b.at(at + 1) << 8);
}

// The result is a copy, which lets callers decrypt it in place without changing the archive under
// test.
Bytes slice(const Bytes &b, size_t at, size_t len) {
    EXPECT_LE(at + len, b.size());
    return Bytes(b.begin() + at, b.begin() + at + len);
}

// The buffer has one byte more than expected, so a stream that inflates one byte too long comes
// back with that longer length and fails the caller's comparison. uncompress sets len to the real
// length and out is cut to it.
Bytes zlib_inflate(const Bytes &stream, size_t expected) {
    Bytes out(expected + 1);
    uLongf len = uLongf(out.size());
    int rc = uncompress(out.data(), &len, stream.data(), uLong(stream.size()));
    EXPECT_EQ(rc, Z_OK);
    out.resize(len);
    return out;
}

// The words of `b` at `at`, decrypted with the builder's cipher (anchored
// below by tables spelled out byte by byte).
std::vector<uint32_t> decrypt_words(const Bytes &b, size_t at, size_t words, uint32_t key) {
    // Decrypts a copy. The length is a multiple of 4, so no trailing bytes are left in the plain
    // by the cipher.
    Bytes plain = slice(b, at, 4 * words);
    decrypt(plain.data(), plain.size(), key);
    std::vector<uint32_t> out;
    for (size_t i = 0; i < words; i++)
        out.push_back(rd32(plain, 4 * i));
    return out;
}

// The tables of a one-file archive ("a.txt" stored, "hello", a hash table of
// four entries), encrypted: the hash table under 0xC3AF3770 with the file's
// entry in slot 0 (check words 0x775DB9F0 and 0x8FB0A0BC, locale and block
// 0) and three never-used entries, then the block entry {32, 5, 5,
// 0x80000000} under 0xEC83B3A3. Worked out by a step-by-step rendition of
// the cipher that ran the table generator for every word, and confirmed by
// the plugin's own decryption.
const Bytes SMALL_ARCHIVE_TABLES = {
    0x3C, 0x76, 0x61, 0xF1, 0x74, 0x40, 0x9A, 0x50, 0x11, 0x25, 0x56, 0x53, 0xDC, 0x29, 0x2A, 0x62,
    0xA7, 0x9D, 0x75, 0xC9, 0x54, 0xAE, 0x4F, 0xBE, 0xF3, 0xDE, 0x19, 0xFE, 0x9C, 0xF8, 0x7B, 0x97,
    0xBD, 0xEE, 0x57, 0x8F, 0x8F, 0xDF, 0xCC, 0xA5, 0x94, 0xD4, 0xC5, 0x57, 0xE1, 0xC2, 0xA6, 0x16,
    0x20, 0x85, 0x53, 0x61, 0x69, 0x64, 0xEA, 0x61, 0x2A, 0xD4, 0x93, 0xA7, 0x9C, 0x72, 0x85, 0xC5,
    0xAB, 0x67, 0x48, 0x3D, 0xA4, 0xD3, 0x08, 0xCA, 0xDD, 0xBA, 0x35, 0xF8, 0x73, 0x72, 0x33, 0xE8,
};

// ---- a small bit-level DCL parser ----
// Codes are (length, value) pairs, value sent most significant bit first
// with every bit inverted.
struct HuffCode {
    // Decoding looks up by length and value together, because codes such as 00 and 0000 share the
    // value 0 and differ only in length.
    std::map<std::pair<int, uint32_t>, int> sym;
    std::vector<std::pair<int, uint32_t>> of; // per symbol
};

// The position in the list is the symbol number. "010", the second string of the length code,
// becomes v = 0, 1, 2 and is stored as length 3, value 2, for symbol 1.
HuffCode from_strings(const std::vector<std::string> &codes) {
    HuffCode h;
    for (size_t s = 0; s < codes.size(); s++) {
        uint32_t v = 0;
        for (char c : codes[s])
            v = v * 2 + uint32_t(c - '0');
        h.sym[{int(codes[s].size()), v}] = int(s);
        h.of.push_back({int(codes[s].size()), v});
    }
    return h;
}

// Expands a compact table into one length per symbol and then hands out canonical codes. In each
// table byte the low four bits are a code length and the high four bits are the repeat count less
// one: 0x14 gives two symbols of length 4. The bytes of kDistLen expand this way to 1 + 2 + 4 + 15
// + 16 + 10 + 16 = 64 symbols.
HuffCode canonical(const std::vector<uint8_t> &compact) {
    std::vector<int> lens;
    for (uint8_t b : compact)
        for (int r = 0; r <= b >> 4; r++)
            lens.push_back(b & 15);
    std::vector<std::string> codes(lens.size());
    uint32_t first = 0;
    // Codes of one length are consecutive in symbol order, and the first code of the next length
    // is the value after the last one, doubled. For distances, length 2 gives 00 to symbol 0, so
    // next is 1. The first code is then 2 for length 3, where no symbol lies, and 4 for length 4,
    // so symbols 1 and 2 get 0100 and 0101.
    for (int L = 1; L <= 13; L++) {
        uint32_t next = first;
        for (size_t s = 0; s < lens.size(); s++)
            if (lens[s] == L) {
                std::string c;
                // Writes the code with its most significant bit first, the order in which
                // from_strings and the decoder build up the value.
                for (int i = L - 1; i >= 0; i--)
                    c += char('0' + ((next >> i) & 1));
                codes[s] = c;
                next++;
            }
        first = next * 2;
    }
    return from_strings(codes);
}

// The format's compact length tables and the length code as its table
// lists it (code column).
const std::vector<uint8_t> kLitLen = {
    0x0B, 0x7C, 0x08, 0x07, 0x1C, 0x07, 0xBC, 0x0D, 0x4C, 0x04, 0x0A, 0x08, 0x0C, 0x0A,
    0x0C, 0x0A, 0x08, 0x17, 0x08, 0x09, 0x07, 0x06, 0x07, 0x08, 0x07, 0x06, 0x37, 0x08,
    0x17, 0x18, 0x0C, 0x0B, 0x07, 0x09, 0x0B, 0x0C, 0x06, 0x07, 0x16, 0x05, 0x07, 0x18,
    0x06, 0x0B, 0x09, 0x06, 0x07, 0x16, 0x07, 0x0B, 0x26, 0x07, 0x09, 0x08, 0x19, 0x0B,
    0x08, 0x0B, 0x09, 0x0C, 0x08, 0x0C, 0x05, 0x26, 0x05, 0x26, 0x05, 0x0B, 0x07, 0x05,
    0x06, 0x15, 0x06, 0x0A, 0x35, 0x08, 0x07, 0x18, 0x0A, 0x1B, 0x2C, 0xFD, 0xFD, 0xFD,
    0xFC, 0xFC, 0xFC, 0x0D, 0x0C, 0x2D, 0x0C, 0x2D, 0x0C, 0x3D, 0x0C, 0x2D, 0x2C, 0xAD};
const std::vector<uint8_t> kDistLen = {0x02, 0x14, 0x35, 0xE6, 0xF7, 0x97, 0xF8};
const std::vector<std::string> kLenCodes = {
    "00",    "010",   "011",   "100",    "1010",   "1011",   "1100",    "11010",
    "11011", "11100", "11101", "111100", "111101", "111110", "1111110", "1111111"};
// A match length is the symbol's base plus as many plain bits as kLenExtra lists. Symbol 0 means 3
// and symbol 1 means 2, so the bases do not rise from the start. Symbol 8 covers 10 and 11 with
// its one extra bit, and symbol 15 reaches from 264 to 264 + 255 = 519.
const int kLenBase[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
const int kLenExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

// One step of the decoded stream, kept so that tests can check which matches the encoder chose and
// not only the bytes they expand to. For a literal both length and distance are 0.
struct Token {
    int length; // 0 for a literal
    int distance;
    uint8_t literal;
};

// ok turns true only when the end token has been read. After a failure, out and tokens hold
// whatever was decoded up to that point, and mode and dict stay -1 if the stream has no room for
// its two header bytes.
struct Parsed {
    bool ok = false;
    int mode = -1, dict = -1;
    Bytes out;
    std::vector<Token> tokens;
    size_t bits_used = 0;
};

// Decodes a whole stream bit by bit, recording tokens on the way. Errors do not leave the
// function: a stream that ends early or holds no valid code throws inside the lambdas, is caught
// below and comes back with ok false.
Parsed dcl_parse(const Bytes &in) {
    static const HuffCode lit = canonical(kLitLen), dist = canonical(kDistLen),
                          len = from_strings(kLenCodes);
    Parsed p;
    // Bits are counted from the start of the stream, so the first token starts after the two
    // header bytes, at bit 16.
    size_t bitpos = 16;
    auto bit = [&]() -> int {
        if (bitpos / 8 >= in.size()) throw std::out_of_range("stream ran out");
        // Bits are taken from each byte starting at the least significant one. 0x01 therefore
        // delivers a 1 followed by seven zeros.
        int b = (in[bitpos / 8] >> (bitpos % 8)) & 1;
        bitpos++;
        return b;
    };
    // Reads an n-bit number with its lowest bit first and not inverted, unlike the Huffman codes.
    // With n = 0 it consumes nothing and returns 0, which is what the length symbols without extra
    // bits rely on.
    auto plain = [&](int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; i++)
            v |= uint32_t(bit()) << i;
        return v;
    };
    auto huff = [&](const HuffCode &h) {
        uint32_t v = 0;
        for (int L = 1; L <= 13; L++) {
            // Each bit is inverted and appended at the low end, then looked up with the current
            // length. No code is the beginning of another, so the first hit is the symbol.
            v = v * 2 + uint32_t(1 - bit());
            auto it = h.sym.find({L, v});
            if (it != h.sym.end()) return it->second;
        }
        // 13 bits is the longest code the tables hold, so reading on could not find a match.
        throw std::runtime_error("no code");
    };
    if (in.size() < 2) return p;
    p.mode = in[0];
    p.dict = in[1];
    // The header values are stored before this check, so a caller can still see which ones were
    // refused.
    if (p.mode > 1 || p.dict < 4 || p.dict > 6) return p;
    try {
        for (;;) {
            if (bit() == 0) {
                // In mode 0 a literal is eight plain bits, in mode 1 it is a code of the literal
                // table.
                uint8_t c = uint8_t(p.mode ? huff(lit) : int(plain(8)));
                p.out.push_back(c);
                p.tokens.push_back({0, 0, c});
                continue;
            }
            int s = huff(len);
            int length = kLenBase[s] + int(plain(kLenExtra[s]));
            // Length 519 ends the stream and has no distance after it, so this test must come
            // before the distance is read. The longest real match is therefore 518.
            if (length == 519) break;
            // A match of length 2 always has two low distance bits, whatever the dictionary, and
            // so reaches at most 63 * 4 + 3 + 1 = 256 bytes back. Longer matches use dict low bits
            // and reach 64 << dict, which is 4096 for dict 6.
            int k = length == 2 ? 2 : p.dict;
            int distance = (huff(dist) << k) + int(plain(k)) + 1;
            // A match that starts before the first output byte is a failure, and ok is still false
            // here.
            if (distance > int(p.out.size())) return p;
            p.tokens.push_back({length, distance, 0});
            // Copies one byte at a time because a match may overlap its own output. Eleven letters
            // 'a' are one literal and a match of length 10 at distance 1, where each copied byte
            // is the source of the next.
            for (int i = 0; i < length; i++)
                p.out.push_back(p.out[p.out.size() - size_t(distance)]);
        }
    } catch (const std::exception &) {
        return p;
    }
    // The count includes the 16 header bits and the end token. Rounded up to whole bytes, it tells
    // whether anything follows the end.
    p.bits_used = bitpos;
    p.ok = true;
    return p;
}

// ---- reading whole archives back, for the builder's own layout ----
struct Header {
    // Only the 32-bit positions of the header are held here, so the helpers that use them work on
    // archives whose tables lie below 4 GiB.
    uint32_t header_size, archive_size;
    uint16_t version, shift;
    uint32_t hash_pos, block_pos, hash_count, block_count;
};

// Reads the fields from byte 4 on. The four signature bytes before them are not looked at, and the
// archive is taken to start at byte 0 of the buffer.
Header header_of(const Bytes &b) {
    return Header{rd32(b, 4),  rd32(b, 8),  rd16(b, 12), rd16(b, 14),
                  rd32(b, 16), rd32(b, 20), rd32(b, 24), rd32(b, 28)};
}

struct Block {
    uint32_t pos, stored, size, flags;
};

// Decrypts a copy of the whole table even for one entry, since the cipher has to run from the
// table's first word. An index past the last entry throws from rd32.
Block block_entry(const Bytes &b, uint32_t index) {
    Header h = header_of(b);
    Bytes t = slice(b, h.block_pos, 16 * size_t(h.block_count));
    decrypt(t.data(), t.size(), hash_string("(block table)", 3));
    return Block{rd32(t, 16 * index), rd32(t, 16 * index + 4), rd32(t, 16 * index + 8),
                 rd32(t, 16 * index + 12)};
}

// Turns one unit, already decrypted, back into its size plain bytes. Imploded units are a bare DCL
// stream, while other packed units start with a method byte, 0x02 for zlib or 0x08 for DCL.
Bytes unpack_unit(const Bytes &u, uint32_t size, uint32_t flags) {
    // A unit as long as its plain data was stored raw. Nothing else in the unit marks this, so the
    // length has to be compared before the first byte is read as a method.
    if (u.size() >= size) return slice(u, 0, size);
    if (flags & F_IMPLODED) {
        Parsed p = dcl_parse(u);
        EXPECT_TRUE(p.ok);
        return p.out;
    }
    EXPECT_FALSE(u.empty());
    Bytes body(u.begin() + 1, u.end());
    if (u[0] == 0x02) return zlib_inflate(body, size);
    EXPECT_EQ(u[0], 0x08);
    Parsed p = dcl_parse(body);
    EXPECT_TRUE(p.ok);
    return p.out;
}

// Reads file `index` back with the given key, from the bytes alone.
Bytes read_back(const Bytes &b, uint32_t index, uint32_t key) {
    Header h = header_of(b);
    const uint32_t ss = 512u << h.shift;
    Block e = block_entry(b, index);
    const bool enc = e.flags & F_ENCRYPTED;
    // Without a packing flag the data has no offset table and takes e.size bytes. Encryption still
    // works in pieces of one sector, each with its own key, except that a single unit is one
    // piece.
    if (!(e.flags & (F_IMPLODED | F_COMPRESSED))) {
        Bytes d = slice(b, e.pos, e.size);
        uint32_t piece = (e.flags & F_SINGLE_UNIT) ? std::max<uint32_t>(e.size, 1) : ss;
        // The last piece may be short: 1040 bytes in sectors of 512 are decrypted as 512, 512 and
        // 16 bytes, with key, key + 1 and key + 2.
        for (uint32_t at = 0, i = 0; enc && at < e.size; at += piece, i++)
            decrypt(d.data() + at, std::min(piece, e.size - at), key + i);
        return d;
    }
    // A single unit has no offset table: its bytes start at e.pos and are decrypted with the
    // unchanged key.
    if (e.flags & F_SINGLE_UNIT) {
        Bytes u = slice(b, e.pos, e.stored);
        if (enc) decrypt(u.data(), u.size(), key);
        return unpack_unit(u, e.size, e.flags);
    }
    // Rounds up to whole sectors, so 1300 bytes in sectors of 512 make 3. An empty file has none,
    // which leaves an offset table without any sector to read.
    uint32_t n = (e.size + ss - 1) / ss;
    // Sector i ends where sector i + 1 starts, so n sectors need n + 1 offsets. Sector checksums
    // add one more word, the end of the checksum block that follows the last sector.
    uint32_t words = n + 1 + ((e.flags & F_SECTOR_CRC) ? 1 : 0);
    Bytes t = slice(b, e.pos, 4 * size_t(words));
    // The offset table takes the key before that of sector 0, so table and sectors never share
    // one.
    if (enc) decrypt(t.data(), t.size(), key - 1);
    // Offsets count from the start of the file's data and the first sector follows the table
    // directly, so the first word is the table's own size. A wrong key shows up here first.
    EXPECT_EQ(rd32(t, 0), 4 * words);
    Bytes out;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t from = rd32(t, 4 * i), to = rd32(t, 4 * i + 4);
        Bytes u = slice(b, e.pos + from, to - from);
        if (enc) decrypt(u.data(), u.size(), key + i);
        // The last sector holds only what is left of the file. Its true size must be passed on,
        // because unpack_unit tells raw from packed by it.
        Bytes plain = unpack_unit(u, std::min(ss, e.size - i * ss), e.flags);
        out.insert(out.end(), plain.begin(), plain.end());
    }
    return out;
}

// ---- anchors of the cipher and the hash ----

TEST(BuilderHash, WorkedValues) {
    // The second argument selects one of several independent hashes: 0 gives a name's start slot,
    // 1 and 2 its two check words, and 3 the encryption key.
    EXPECT_EQ(hash_string("abc", 0), 0xF434F751u);
    EXPECT_EQ(hash_string("abc", 1), 0xAAB2C1A5u);
    EXPECT_EQ(hash_string("abc", 2), 0x34300855u);
    for (uint32_t type = 0; type < 4; type++)
        EXPECT_EQ(hash_string("", type), 0x7FED7FEDu) << type;
    EXPECT_EQ(hash_string("(hash table)", 3), 0xC3AF3770u);
    EXPECT_EQ(hash_string("(block table)", 3), 0xEC83B3A3u);
}

// Letter case and the two separators must not change any of the four hashes, or a file could not
// be found under another spelling of its name. The underscore shows that other characters still
// count.
TEST(BuilderHash, CaseAndSeparatorFold) {
    for (uint32_t type = 0; type < 4; type++) {
        uint32_t h = hash_string("Units/Foo.TXT", type);
        EXPECT_EQ(h, hash_string("units/foo.txt", type));
        EXPECT_EQ(h, hash_string("UNITS\\FOO.TXT", type));
        EXPECT_NE(h, hash_string("units_foo.txt", type));
        // High bytes are not folded.
        EXPECT_NE(hash_string("\xe9", type), hash_string("\xc9", type));
    }
}

// Lengths below 4 contain no whole word and must come back unchanged. With 7 bytes the first four
// are encrypted and the last three stay as they are.
TEST(BuilderCipher, RoundTripAndPartialWords) {
    for (size_t len : {0, 3, 4, 7, 64, 1001}) {
        Bytes plain = random_bytes(len, uint32_t(len));
        Bytes c = plain;
        encrypt(c.data(), c.size(), 0xDEADBEEF);
        // Whole words change, trailing bytes do not.
        for (size_t i = (len / 4) * 4; i < len; i++)
            EXPECT_EQ(c[i], plain[i]);
        if (len >= 4) {
            EXPECT_NE(slice(c, 0, 4), slice(plain, 0, 4));
        }
        decrypt(c.data(), c.size(), 0xDEADBEEF);
        EXPECT_EQ(c, plain) << len;
    }
}

TEST(BuilderCipher, EncryptsTheSpelledOutTables) {
    std::vector<uint32_t> words = {0x775DB9F0, 0x8FB0A0BC, 0, 0};
    // Fills the other three entries, 12 words, with all ones, the content of a never-used entry.
    words.resize(16, 0xFFFFFFFF);
    Bytes plain(4 * words.size());
    // Copies the words in the host's byte order, so the comparison with the spelled out bytes
    // expects a little-endian host.
    memcpy(plain.data(), words.data(), plain.size());
    Bytes hash = plain;
    encrypt(hash.data(), hash.size(), 0xC3AF3770);
    EXPECT_EQ(hash, slice(SMALL_ARCHIVE_TABLES, 0, 64));
    // Decrypting the same bytes again ties decrypt to the spelled out table as well, and the
    // reading helpers above depend on it.
    decrypt(hash.data(), hash.size(), 0xC3AF3770);
    EXPECT_EQ(hash, plain);

    const uint32_t entry[4] = {32, 5, 5, 0x80000000};
    Bytes block(16);
    memcpy(block.data(), entry, 16);
    encrypt(block.data(), block.size(), 0xEC83B3A3);
    EXPECT_EQ(block, slice(SMALL_ARCHIVE_TABLES, 64, 16));
}

TEST(BuilderCipher, FileKeyUsesPlainNameAndAdjustment) {
    // Only the part after the last separator enters the key, so a file keeps its key in whatever
    // directory it lies. The adjustment adds the position first and then applies the size by
    // exclusive or, and swapping the two would give another key.
    uint32_t k = hash_string("big.dat", 3);
    EXPECT_EQ(file_key("Data\\Sub\\big.dat", 0, 0, false), k);
    EXPECT_EQ(file_key("Data/Sub/big.dat", 0, 0, false), k);
    EXPECT_EQ(file_key("big.dat", 0x1000, 0x2345, true), (k + 0x1000) ^ 0x2345u);
    EXPECT_EQ(plain_name("a\\b/c.txt"), "c.txt");
    EXPECT_EQ(plain_name("c.txt"), "c.txt");
}

// ---- archives spelled out by hand ----

TEST(BuilderArchive, SmallArchiveByteByByte) {
    ArchiveSpec spec;
    // Leaving out the list file keeps the archive to one block, so every byte can be accounted
    // for.
    spec.listfile = false;
    spec.hash_table_size = 4;
    FileSpec f;
    f.name = "a.txt";
    f.data = bytes_of("hello");
    f.storage = Storage::Stored;
    spec.files.push_back(f);
    Archive ar = build(spec);
    const Bytes &b = ar.bytes;

    // 32-byte header, 5 data bytes, 4 hash entries, 1 block entry.
    ASSERT_EQ(b.size(), 32u + 5 + 64 + 16);
    EXPECT_EQ(slice(b, 0, 4), (Bytes{0x4D, 0x50, 0x51, 0x1A}));
    EXPECT_EQ(rd32(b, 4), 32u);       // header size
    EXPECT_EQ(rd32(b, 8), b.size());  // archive size
    EXPECT_EQ(rd16(b, 12), 0u);       // format version
    EXPECT_EQ(rd16(b, 14), 3u);       // sector shift
    // The table follows the data at once, 32 + 5 = 37, with no alignment. The block table then
    // starts at 37 + 64 = 101.
    EXPECT_EQ(rd32(b, 16), 37u);      // hash table position
    EXPECT_EQ(rd32(b, 20), 37u + 64); // block table position
    EXPECT_EQ(rd32(b, 24), 4u);       // hash table entries
    EXPECT_EQ(rd32(b, 28), 1u);       // block table entries
    EXPECT_EQ(slice(b, 32, 5), bytes_of("hello"));

    // Both tables lie next to each other, 64 and 16 bytes, so one comparison covers them.
    EXPECT_EQ(slice(b, 37, 80), SMALL_ARCHIVE_TABLES);
    std::vector<uint32_t> block = decrypt_words(b, 101, 4, 0xEC83B3A3);
    EXPECT_EQ(block, (std::vector<uint32_t>{32, 5, 5, 0x80000000}));

    std::vector<uint32_t> hash = decrypt_words(b, 37, 16, 0xC3AF3770);
    // A name's search starts at its type 0 hash modulo the table size. With a single file nothing
    // can have taken that slot.
    uint32_t slot = hash_string("a.txt", 0) % 4;
    for (uint32_t s = 0; s < 4; s++) {
        if (s == slot) {
            EXPECT_EQ(hash[4 * s], hash_string("a.txt", 1));
            EXPECT_EQ(hash[4 * s + 1], hash_string("a.txt", 2));
            EXPECT_EQ(hash[4 * s + 2], 0u); // locale 0, platform 0
            EXPECT_EQ(hash[4 * s + 3], 0u); // block 0
        } else {
            // For the unused slots the block word alone is checked here, as the comparison with
            // the byte table already covers the rest.
            EXPECT_EQ(hash[4 * s + 3], 0xFFFFFFFFu) << s;
        }
    }
    EXPECT_EQ(ar.blocks.at(0).hash_slot, slot);
}

TEST(BuilderArchive, ExtensionAndHighWords) {
    ArchiveSpec spec;
    spec.format_version = 1;
    spec.sector_shift = 0;
    spec.listfile = false;
    // The high words are forced while the archive itself stays small. The positions reported by
    // the builder then combine them with the real low halves, although the tables lie near the
    // start of the buffer.
    spec.hash_table_pos_hi = 0x0102;
    spec.block_table_pos_hi = 0x0304;
    FileSpec f;
    f.name = "x";
    f.data = bytes_of("xyz");
    f.storage = Storage::Stored;
    spec.files.push_back(f);
    Archive ar = build(spec);
    const Bytes &b = ar.bytes;
    // Format version 1 lengthens the header from 32 to 44 bytes: eight bytes for the position of
    // the table of high words, then two 16-bit high words for the hash and block table positions.
    EXPECT_EQ(rd32(b, 4), 44u);
    EXPECT_EQ(rd16(b, 12), 1u);
    EXPECT_EQ(rd16(b, 14), 0u);
    EXPECT_EQ(rd16(b, 40), 0x0102u);
    EXPECT_EQ(rd16(b, 42), 0x0304u);
    // No table of high words is written here, so its position is 0.
    EXPECT_EQ(slice(b, 32, 8), Bytes(8, 0));
    // The file data begins at 48 and not right after the header at 44, with four zero bytes
    // between. The hash table position 51 is 48 plus the three data bytes.
    EXPECT_EQ(slice(b, 44, 4), Bytes(4, 0));
    EXPECT_EQ(slice(b, 48, 3), bytes_of("xyz"));
    EXPECT_EQ(rd32(b, 16), 51u);
    EXPECT_EQ(ar.hash_table_pos, (uint64_t(0x0102) << 32) | 51u);
    EXPECT_EQ(ar.block_table_pos, (uint64_t(0x0304) << 32) | rd32(b, 20));
    EXPECT_EQ(ar.sector_size, 512u);
}

// Files after a hole past 4 GiB: their entries keep the low 32 bits, the
// table of high words after the block table holds bits 32 to 47 of every
// block's position, and the holes are never written.
TEST(BuilderArchive, HolesAndPositionsPast4GiB) {
    const uint64_t G4 = 1ull << 32;
    ArchiveSpec spec;
    spec.format_version = 1;
    spec.listfile = false;
    FileSpec low;
    low.name = "low";
    low.data = bytes_of("below");
    low.storage = Storage::Stored;
    FileSpec high = low;
    high.name = "high";
    high.data = bytes_of("above the mark");
    high.gap_before = G4;
    // Adjusting the key lets the test see which form of the position, full or cut to 32 bits, goes
    // into it.
    high.encrypted = high.key_adjusted = true;
    FileSpec next = low;
    next.name = "next";
    spec.files = {low, high, next};
    spec.block_table_padding = 1;
    Archive ar = build(spec);

    // bytes ends where the hole begins and holds only the header area and the five bytes of the
    // first file. All that comes after the hole is in regions, keyed by its position in the
    // archive.
    EXPECT_EQ(ar.bytes.size(), 48u + 5);
    ASSERT_EQ(ar.regions.size(), 1u);
    // The low 32 bits of this position are 48 + 5 = 53, the value that the block entry and the
    // adjusted key use.
    const uint64_t high_at = 48 + 5 + G4;
    ASSERT_EQ(ar.regions.begin()->first, high_at);
    const Bytes &region = ar.regions.begin()->second;
    EXPECT_EQ(ar.length, high_at + region.size());

    // Entries: low 32 bits; full positions in the infos.
    const uint64_t want_pos[4] = {48, high_at, high_at + 14, 0};
    for (uint32_t i = 0; i < 3; i++) {
        EXPECT_EQ(ar.blocks[i].pos, want_pos[i]) << i;
        EXPECT_EQ(ar.blocks[i].file_pos, uint32_t(want_pos[i])) << i;
    }
    // The tables follow the data; their positions carry high words.
    const uint64_t hash_at = high_at + 14 + 5;
    EXPECT_EQ(ar.hash_table_pos, hash_at);
    EXPECT_EQ(ar.block_table_pos, hash_at + 16 * ar.hash_table_size);
    // Three files and one padding entry make four block entries of 16 bytes. The table after them
    // takes 2 bytes for each, hence the 8 bytes up to the end of the archive.
    EXPECT_EQ(ar.hi_block_table_pos, ar.block_table_pos + 16 * 4);
    EXPECT_EQ(ar.length, ar.hi_block_table_pos + 8);
    const Bytes &b = ar.bytes;
    EXPECT_EQ(rd32(b, 16), uint32_t(hash_at));
    EXPECT_EQ(rd16(b, 40), 1u);
    EXPECT_EQ(rd16(b, 42), 1u);
    // The position of this table is stored as one 64-bit number, unlike those of the other two
    // tables, which are split into a low and a high part.
    EXPECT_EQ(uint64_t(rd32(b, 32)) | uint64_t(rd32(b, 36)) << 32, ar.hi_block_table_pos);
    EXPECT_EQ(rd32(b, 8), uint32_t(ar.length));

    // Block entries as the table holds them, and the high words, plain.
    Bytes table = slice(region, ar.block_table_pos - high_at, 64);
    decrypt(table.data(), table.size(), hash_string("(block table)", 3));
    Bytes words = slice(region, ar.hi_block_table_pos - high_at, 8);
    for (uint32_t i = 0; i < 4; i++) {
        EXPECT_EQ(rd32(table, 16 * i), uint32_t(want_pos[i])) << i;
        // For the second and third file the high word is 1. It is 0 for the first, which lies
        // before the hole, and for the padding entry.
        EXPECT_EQ(rd16(words, 2 * i), uint16_t(want_pos[i] >> 32)) << i;
    }
    // The encrypted file's key is adjusted by the entry's 32-bit position.
    Bytes enc = slice(region, 0, 14);
    decrypt(enc.data(), enc.size(), file_key("high", uint32_t(high_at), 14, true));
    EXPECT_EQ(enc, high.data);
    // span returns a pointer into whichever buffer holds the range. A range must lie wholly in one
    // of them: 50 + 5 = 55 passes the end of bytes at 53, so the result is null.
    EXPECT_EQ(ar.span(high_at + 14, 5), region.data() + 14);
    EXPECT_EQ(ar.span(48, 5), ar.bytes.data() + 48);
    EXPECT_EQ(ar.span(50, 5), nullptr); // runs into the hole

    // Without the extension no position can pass 4 GiB.
    spec.format_version = 0;
    EXPECT_THROW(build(spec), std::runtime_error);
    // Asked for, the table is written below 4 GiB too, all zeros.
    ArchiveSpec small;
    small.format_version = 1;
    small.hi_block_table = true;
    small.files = {low};
    Archive s = build(small);
    // Without a hole everything is in bytes and regions stays empty, so the table can be cut out
    // by its position in the archive.
    EXPECT_EQ(s.hi_block_table_pos, s.block_table_pos + 16 * s.block_table_size);
    EXPECT_EQ(slice(s.bytes, s.hi_block_table_pos, 2 * s.block_table_size),
              Bytes(2 * s.block_table_size, 0));
    EXPECT_EQ(s.length, s.bytes.size());
    EXPECT_TRUE(s.regions.empty());
}

TEST(BuilderArchive, TablesBeforeData) {
    ArchiveSpec spec;
    spec.tables_before_data = true;
    spec.hash_table_size = 8;
    FileSpec f;
    f.name = "dir\\f.bin";
    f.data = text_bytes(3000, 4);
    spec.files.push_back(f);
    Archive ar = build(spec);
    Header h = header_of(ar.bytes);
    EXPECT_EQ(h.hash_pos, 32u);
    EXPECT_EQ(h.block_pos, 32u + 16 * 8);
    // The count is taken from the header because the list file adds a block of its own to the one
    // for this file.
    EXPECT_EQ(ar.blocks[0].file_pos, 32u + 16 * 8 + 16 * h.block_count);
    // The file is not encrypted, so read_back does not use the key.
    EXPECT_EQ(read_back(ar.bytes, 0, 0), f.data);
}

// Decrypted hash table as (check_a, check_b, locale|platform, block) words.
std::vector<uint32_t> hash_words(const Archive &ar) {
    // Each entry takes four words, so entry s starts at word 4 * s of the result.
    Header h = header_of(ar.bytes);
    return decrypt_words(ar.bytes, h.hash_pos, 4 * size_t(h.hash_count), 0xC3AF3770);
}

TEST(BuilderArchive, CollidingNamesProbeOnAndWrap) {
    // Names whose slots coincide in a table of 7 (not a power of two), one
    // pair landing in the last slot so that probing wraps to slot 0.
    const uint32_t size = 7;
    std::map<uint32_t, std::vector<std::string>> by_slot;
    for (int i = 0; i < 200; i++) {
        std::string n = "file" + std::to_string(i);
        by_slot[hash_string(n, 0) % size].push_back(n);
    }
    // Two names for each start slot are needed below. If none of the 200 candidates supplied them,
    // indexing the lists would be invalid, so the test stops here.
    ASSERT_GE(by_slot[6].size(), 2u);
    ASSERT_GE(by_slot[2].size(), 2u);
    ArchiveSpec spec;
    spec.listfile = false;
    spec.hash_table_size = size;
    // Files enter the table in this order, which decides who keeps a contested slot.
    for (const std::string &n : {by_slot[6][0], by_slot[6][1], by_slot[2][0], by_slot[2][1]}) {
        FileSpec f;
        f.name = n;
        f.data = bytes_of(n);
        f.storage = Storage::Stored;
        spec.files.push_back(f);
    }
    Archive ar = build(spec);
    std::vector<uint32_t> w = hash_words(ar);
    // The first name takes its own slot 6. The second finds 6 taken and wraps to 0. The third
    // takes 2 and the fourth moves on to 3.
    const uint32_t expected_slot[4] = {6, 0, 2, 3};
    for (uint32_t i = 0; i < 4; i++) {
        uint32_t s = expected_slot[i];
        EXPECT_EQ(ar.blocks[i].hash_slot, s);
        EXPECT_EQ(w[4 * s], hash_string(spec.files[i].name, 1));
        EXPECT_EQ(w[4 * s + 1], hash_string(spec.files[i].name, 2));
        // The block word is the file's index in the order of the spec, wherever probing has put
        // the entry.
        EXPECT_EQ(w[4 * s + 3], i);
    }
}

TEST(BuilderArchive, LocalesRawAndReservedEntries) {
    ArchiveSpec spec;
    spec.listfile = false;
    spec.hash_table_size = 16;
    const std::string name = "war3map.j";
    const uint32_t slot = hash_string(name, 0) % 16;
    FileSpec german;
    german.name = name;
    german.data = bytes_of("de");
    german.storage = Storage::Stored;
    german.locale = 0x407;
    FileSpec neutral = german;
    neutral.data = bytes_of("neutral");
    neutral.locale = 0;
    // Both files have the same name and differ by locale, so both start at the same slot. The
    // German one comes first and gets the earlier free slot.
    spec.files = {german, neutral};
    // A deleted entry with the name's check values takes the start slot.
    spec.raw_hash_entries.push_back(
        {slot, hash_string(name, 1), hash_string(name, 2), 0, 0, H_DELETED, true});
    // An entry written over slot + 3.
    spec.raw_hash_entries.push_back({(slot + 3) % 16, 1, 2, 3, 4, 0, false});
    Archive ar = build(spec);
    std::vector<uint32_t> w = hash_words(ar);
    // The deleted entry keeps its slot although it carries the same check values, and the files
    // are placed behind it. Slots are taken modulo 16 throughout, since the start slot may be one
    // of the last.
    EXPECT_EQ(w[4 * slot + 3], H_DELETED);
    EXPECT_EQ(ar.blocks[0].hash_slot, (slot + 1) % 16);
    EXPECT_EQ(w[4 * ((slot + 1) % 16) + 2], 0x407u);
    EXPECT_EQ(ar.blocks[1].hash_slot, (slot + 2) % 16);
    EXPECT_EQ(w[4 * ((slot + 2) % 16) + 2], 0u);
    EXPECT_EQ(w[4 * ((slot + 3) % 16)], 1u);
    // The third word holds the locale in its low half and the platform in its high half.
    EXPECT_EQ(w[4 * ((slot + 3) % 16) + 2], 3u | 4u << 16);
}

TEST(BuilderArchive, FlagsPaddingAndHiddenBlocks) {
    ArchiveSpec spec;
    spec.listfile = false;
    spec.block_table_padding = 2;
    FileSpec f;
    f.name = "p.bin";
    f.data = bytes_of("patch");
    f.storage = Storage::Stored;
    f.extra_flags = F_PATCH_FILE;
    // extra_flags are added to and clear_flags removed from what the builder would write, which
    // makes entries possible that normal storage never gives. Here F_PATCH_FILE is all that
    // remains.
    f.clear_flags = F_EXISTS;
    FileSpec hidden = f;
    hidden.name = "hidden";
    hidden.extra_flags = 0;
    hidden.clear_flags = 0;
    // The file still gets its data and a block entry, but no name leads to it. Its hash_slot is
    // then all ones in place of a slot number.
    hidden.in_hash_table = false;
    spec.files = {f, hidden};
    Archive ar = build(spec);
    EXPECT_EQ(block_entry(ar.bytes, 0).flags, F_PATCH_FILE);
    EXPECT_EQ(block_entry(ar.bytes, 1).flags, F_EXISTS);
    EXPECT_EQ(ar.blocks[1].hash_slot, 0xFFFFFFFFu);
    // Two files and two padding entries, where the padding is all zeros and comes last.
    EXPECT_EQ(header_of(ar.bytes).block_count, 4u);
    Block pad = block_entry(ar.bytes, 3);
    EXPECT_EQ(pad.pos | pad.stored | pad.size | pad.flags, 0u);
    int used = 0;
    std::vector<uint32_t> w = hash_words(ar);
    for (size_t s = 0; s < w.size() / 4; s++)
        used += w[4 * s + 3] != H_EMPTY;
    // Only p.bin is in the hash table, so a second used entry would mean that the hidden file had
    // been given a name.
    EXPECT_EQ(used, 1);
}

TEST(BuilderArchive, PatchBlockRewritesOneEntry) {
    ArchiveSpec spec;
    FileSpec f;
    f.name = "a";
    f.data = text_bytes(100, 1);
    spec.files = {f, f};
    spec.files[1].name = "b";
    Archive ar = build(spec);
    Block before = block_entry(ar.bytes, 1);
    // Changing the BlockInfo alone does not touch the archive. patch_block writes the changed
    // values into the encrypted table.
    ar.blocks[0].file_size = 12345;
    ar.blocks[0].flags |= F_PATCH_FILE;
    patch_block(ar, 0);
    Block b0 = block_entry(ar.bytes, 0), b1 = block_entry(ar.bytes, 1);
    EXPECT_EQ(b0.size, 12345u);
    EXPECT_EQ(b0.flags, ar.blocks[0].flags);
    EXPECT_EQ(b0.pos, ar.blocks[0].file_pos);
    // The cipher's state depends on the words before, so a changed first entry also changes how
    // the later ones must be encrypted. The neighbour has to read the same as before.
    EXPECT_EQ(b1.pos, before.pos);
    EXPECT_EQ(b1.flags, before.flags);
    // The table size is the first index past the last entry and must already be refused.
    EXPECT_THROW(patch_block(ar, ar.block_table_size), std::invalid_argument);
}

// ---- file data conventions ----

TEST(BuilderData, ZlibSectorsDecodeWithZlib) {
    ArchiveSpec spec;
    spec.sector_shift = 0;
    spec.listfile = false;
    FileSpec f;
    f.name = "t.txt";
    f.data = text_bytes(512 * 3 + 100, 1);
    spec.files.push_back(f);
    Archive ar = build(spec);
    const BlockInfo &bi = ar.blocks[0];
    EXPECT_EQ(bi.flags, F_EXISTS | F_COMPRESSED);
    // 1636 bytes make four sectors, three full ones and one of 100 bytes, so the table has five
    // offsets and takes 20 bytes, which is where the first sector starts.
    ASSERT_EQ(bi.sector_offsets.size(), 5u);
    EXPECT_EQ(rd32(ar.bytes, bi.file_pos), 20u);
    for (uint32_t i = 0; i < 4; i++) {
        uint32_t from = bi.sector_offsets[i], to = bi.sector_offsets[i + 1];
        EXPECT_EQ(rd32(ar.bytes, bi.file_pos + 4 * i), from);
        Bytes u = slice(ar.bytes, bi.file_pos + from, to - from);
        ASSERT_EQ(u[0], 0x02);
        // The low four bits of a zlib stream's first byte name the method, and 8 is deflate. This
        // shows that the zlib stream starts directly after the method byte.
        EXPECT_EQ(u[1] & 0x0F, 8); // zlib header: deflate
        size_t len = std::min<size_t>(512, f.data.size() - 512 * i);
        EXPECT_EQ(zlib_inflate(Bytes(u.begin() + 1, u.end()), len), slice(f.data, 512 * i, len));
        EXPECT_EQ(bi.unit_raw[i], 0);
    }
    // Offsets count from the start of the file's data, table included, so the last one is the
    // whole stored size.
    EXPECT_EQ(bi.stored_size, bi.sector_offsets.back());
}

TEST(BuilderData, ZlibSingleUnitAndPackUnit) {
    Bytes data = text_bytes(10000, 2);
    Bytes unit = pack_unit(data, Packing::Zlib);
    ASSERT_EQ(unit[0], 0x02);
    EXPECT_EQ(zlib_inflate(Bytes(unit.begin() + 1, unit.end()), data.size()), data);

    ArchiveSpec spec;
    spec.listfile = false;
    FileSpec f;
    f.name = "one.txt";
    f.data = data;
    f.storage = Storage::SingleUnit;
    spec.files.push_back(f);
    Archive ar = build(spec);
    const BlockInfo &bi = ar.blocks[0];
    EXPECT_EQ(bi.flags, F_EXISTS | F_COMPRESSED | F_SINGLE_UNIT);
    // A single unit is stored as exactly what pack_unit returns, with no offset table before it.
    EXPECT_EQ(slice(ar.bytes, bi.file_pos, bi.stored_size), unit);
}

TEST(BuilderData, IncompressibleUnitsStoredAsTheyAre) {
    // Sector 0 random, sector 1 text, last sector random: the random ones
    // lie at full length without a method byte, the text one is packed.
    Bytes data = random_bytes(4096, 5);
    Bytes t = text_bytes(4096, 6);
    data.insert(data.end(), t.begin(), t.end());
    Bytes r = random_bytes(33, 7);
    data.insert(data.end(), r.begin(), r.end());
    for (Packing p : {Packing::Zlib, Packing::DclMethod, Packing::Imploded}) {
        ArchiveSpec spec;
        spec.listfile = false;
        FileSpec f;
        f.name = "mixed.bin";
        f.data = data;
        f.packing = p;
        FileSpec single = f;
        single.name = "noise.bin";
        single.data = random_bytes(700, 8);
        single.storage = Storage::SingleUnit;
        spec.files = {f, single};
        Archive ar = build(spec);
        const BlockInfo &bi = ar.blocks[0];
        // The marks follow the sectors: raw, packed, raw. The default sector size of 4096 bytes
        // puts the borders of the random and text parts exactly on sector borders.
        EXPECT_EQ(bi.unit_raw, (std::vector<uint8_t>{1, 0, 1}));
        const std::vector<uint32_t> &o = bi.sector_offsets;
        EXPECT_EQ(o[1] - o[0], 4096u);
        EXPECT_LT(o[2] - o[1], 4096u);
        EXPECT_EQ(o[3] - o[2], 33u);
        EXPECT_EQ(slice(ar.bytes, bi.file_pos + o[0], 4096), slice(data, 0, 4096));
        // A raw sector lies without a method byte even among packed ones. Its stored length of 33
        // equals its plain length, and that is how a reader recognises it.
        EXPECT_EQ(slice(ar.bytes, bi.file_pos + o[2], 33), r);
        EXPECT_EQ(ar.blocks[1].stored_size, 700u);
        EXPECT_EQ(ar.blocks[1].unit_raw, (std::vector<uint8_t>{1}));
        EXPECT_EQ(slice(ar.bytes, ar.blocks[1].file_pos, 700), single.data);

        // Forced packing keeps the packed form even when it is larger.
        spec.files[1].store_incompressible_raw = false;
        Archive forced = build(spec);
        // Only the size and the mark are compared. Reading the unit back with unpack_unit would
        // not work, since it takes a unit of full length or more for raw data.
        EXPECT_GT(forced.blocks[1].stored_size, 700u);
        EXPECT_EQ(forced.blocks[1].unit_raw, (std::vector<uint8_t>{0}));
    }
}

TEST(BuilderData, GivenUnitsAreWrittenAsTheyAre) {
    // Two sectors of 512 bytes: the first given as a short unit with a mask
    // byte the builder has no encoder for, the second at full length; and a
    // single unit, encrypted.
    const Bytes data = text_bytes(1024, 9);
    const Bytes first = {0x41, 1, 2, 3, 4, 5};
    // As long as the sector itself, so it counts as raw and its first byte is not a method byte.
    const Bytes second = slice(data, 512, 512);
    ArchiveSpec spec;
    spec.listfile = false;
    spec.sector_shift = 0;
    FileSpec f = file("given.wav", data, Storage::Sectored, Packing::Zlib);
    f.units = {first, second};
    f.sector_crc = true;
    FileSpec single =
        file("single.wav", Bytes(40, 0), Storage::SingleUnit, Packing::Zlib, Key::NameAdjusted);
    // The stored size follows the given unit, 4 bytes, while the file size stays that of the data,
    // 40.
    single.units = {{0x22, 9, 8, 7}};
    spec.files = {f, single};
    Archive ar = build(spec);

    const BlockInfo &s = ar.blocks[0];
    EXPECT_EQ(s.flags & (F_COMPRESSED | F_SECTOR_CRC), F_COMPRESSED | F_SECTOR_CRC);
    EXPECT_EQ(s.unit_raw, (std::vector<uint8_t>{0, 1}));
    const std::vector<uint32_t> &o = s.sector_offsets;
    // Two sectors, their end and the end of the checksum block make four offsets.
    ASSERT_EQ(o.size(), 4u);
    EXPECT_EQ(slice(ar.bytes, s.file_pos + o[0], o[1] - o[0]), first);
    EXPECT_EQ(slice(ar.bytes, s.file_pos + o[1], o[2] - o[1]), second);
    // The checksums cover the units as stored.
    EXPECT_EQ(rd32(ar.bytes, s.file_pos + o[2]),
              uint32_t(adler32(0, first.data(), uInt(first.size()))));

    const BlockInfo &u = ar.blocks[1];
    EXPECT_EQ(u.file_size, 40u);
    EXPECT_EQ(u.stored_size, 4u);
    Bytes stored = slice(ar.bytes, u.file_pos, 4);
    // The given bytes are still encrypted on the way into the archive, and four bytes are one
    // whole cipher word.
    decrypt(stored.data(), stored.size(), u.key);
    EXPECT_EQ(stored, (Bytes{0x22, 9, 8, 7}));

    // A sector with no unit given is an error of the FileSpec.
    spec.files[0].units.pop_back();
    // The file still has two sectors but only one given unit, so the build throws instead of
    // packing the second sector itself.
    EXPECT_THROW(build(spec), std::runtime_error);
}

TEST(BuilderData, EncryptionConventions) {
    ArchiveSpec spec;
    spec.sector_shift = 0;
    spec.listfile = false;
    FileSpec sect;
    sect.name = "Data\\Sub\\big.dat";
    // 1040 bytes give two full sectors and a last one of 16 bytes, so the offset table has four
    // words.
    sect.data = text_bytes(512 * 2 + 16, 3);
    sect.encrypted = true;
    sect.key_adjusted = true;
    FileSpec stored = sect;
    stored.name = "Data/plain.bin";
    stored.storage = Storage::Stored;
    stored.key_adjusted = false;
    FileSpec other = sect;
    other.name = "x.bin";
    other.key_name = std::string("(listfile)");
    other.storage = Storage::SingleUnit;
    spec.files = {sect, stored, other};
    Archive ar = build(spec);
    const Bytes &b = ar.bytes;

    const BlockInfo &s = ar.blocks[0];
    // The key is worked out here from the file's plain name, position and size, independently of
    // file_key.
    const uint32_t key = (hash_string("big.dat", 3) + s.file_pos) ^ s.file_size;
    EXPECT_EQ(s.key, key);
    EXPECT_EQ(s.flags, F_EXISTS | F_COMPRESSED | F_ENCRYPTED | F_KEY_ADJUSTED);
    // The offset table, decrypted with key - 1, starts with its own size.
    std::vector<uint32_t> table = decrypt_words(b, s.file_pos, 4, key - 1);
    EXPECT_EQ(table, s.sector_offsets);
    EXPECT_EQ(table[0], 16u);
    // The 16-byte last sector does not pack smaller and lies as it is.
    EXPECT_EQ(s.unit_raw, (std::vector<uint8_t>{0, 0, 1}));
    EXPECT_EQ(table[3] - table[2], 16u);
    for (uint32_t i = 0; i < 3; i++) {
        Bytes u = slice(b, s.file_pos + table[i], table[i + 1] - table[i]);
        decrypt(u.data(), u.size(), key + i);
        // The last sector is stored raw and therefore has no method byte to check.
        if (i < 2) {
            EXPECT_EQ(u[0], 0x02);
        }
        size_t len = i < 2 ? 512 : 16;
        EXPECT_EQ(unpack_unit(u, uint32_t(len), s.flags), slice(sect.data, 512 * i, len));
    }

    // Stored and encrypted: piece i with key + i, unadjusted key.
    const BlockInfo &p = ar.blocks[1];
    const uint32_t pkey = hash_string("plain.bin", 3);
    EXPECT_EQ(p.flags, F_EXISTS | F_ENCRYPTED);
    EXPECT_EQ(p.stored_size, p.file_size);
    for (uint32_t i = 0; i < 3; i++) {
        size_t len = i < 2 ? 512 : 16;
        Bytes piece = slice(b, p.file_pos + 512 * i, len);
        // Makes sure the piece really is encrypted. Without this, a builder and a decrypt that
        // both did nothing would pass.
        EXPECT_NE(piece, slice(stored.data, 512 * i, len));
        decrypt(piece.data(), piece.size(), pkey + i);
        EXPECT_EQ(piece, slice(stored.data, 512 * i, len));
    }

    // An explicit key name.
    const BlockInfo &o = ar.blocks[2];
    // The name in key_name replaces the file's own name when the key is made, while position and
    // size still adjust it.
    EXPECT_EQ(o.key, (hash_string("(listfile)", 3) + o.file_pos) ^ o.file_size);
    EXPECT_EQ(read_back(b, 2, o.key), other.data);
}

TEST(BuilderData, SectorChecksums) {
    // The checksum is Adler-32 started from 0, not from zlib's initial 1:
    // for "abc" the sums are 97 + 98 + 99 = 294 and 97 + 195 + 294 = 586.
    EXPECT_EQ(adler32(0, (const Bytef *)"abc", 3), (586u << 16) | 294u);
    ArchiveSpec spec;
    spec.sector_shift = 0;
    spec.listfile = false;
    FileSpec f;
    f.name = "c.txt";
    f.data = text_bytes(1300, 10);
    f.sector_crc = true;
    f.encrypted = true;
    spec.files.push_back(f);
    Archive ar = build(spec);
    const BlockInfo &bi = ar.blocks[0];
    EXPECT_TRUE(bi.flags & F_SECTOR_CRC);
    ASSERT_EQ(bi.sector_offsets.size(), 5u); // n = 3, n + 2 words
    EXPECT_EQ(bi.sector_offsets[0], 20u);
    // Three sectors have three checksums of 4 bytes each, lying between the last two offsets.
    EXPECT_EQ(bi.sector_offsets[4] - bi.sector_offsets[3], 12u);
    EXPECT_EQ(bi.stored_size, bi.sector_offsets[4]);
    for (uint32_t i = 0; i < 3; i++) {
        Bytes u = slice(ar.bytes, bi.file_pos + bi.sector_offsets[i],
                        bi.sector_offsets[i + 1] - bi.sector_offsets[i]);
        // The checksum is taken over the packed unit before encryption, so the unit has to be
        // decrypted but not unpacked first. The checksums themselves are read straight from the
        // archive, as they are not encrypted.
        decrypt(u.data(), u.size(), bi.key + i);
        uint32_t sum = uint32_t(adler32(0, u.data(), uInt(u.size())));
        EXPECT_EQ(rd32(ar.bytes, bi.file_pos + bi.sector_offsets[3] + 4 * i), sum);
    }
    EXPECT_EQ(read_back(ar.bytes, 0, bi.key), f.data);
}

TEST(BuilderData, PackedSectorChecksums) {
    // Sixteen equal sectors have sixteen equal checksums, which zlib packs
    // into fewer than 64 bytes; a single sector's 4 bytes it cannot.
    ArchiveSpec spec;
    spec.sector_shift = 0;
    spec.listfile = false;
    FileSpec f;
    f.name = "c.txt";
    Bytes sector = text_bytes(512, 11);
    for (int i = 0; i < 16; i++)
        f.data.insert(f.data.end(), sector.begin(), sector.end());
    f.sector_crc = true;
    f.sector_crc_packed = true;
    spec.files.push_back(f);
    // push_back stored a copy, so the same FileSpec can be changed into the second file without
    // affecting the first.
    f.name = "one.txt";
    f.data = sector;
    spec.files.push_back(f);
    Archive ar = build(spec);

    const BlockInfo &bi = ar.blocks[0];
    // Sixteen sectors, their end and the end of the checksum block make 18 offsets. Offset 16 is
    // the start of the block and offset 17 its end.
    ASSERT_EQ(bi.sector_offsets.size(), 18u);
    uint32_t start = bi.sector_offsets[16], len = bi.sector_offsets[17] - start;
    ASSERT_LT(len, 64u);
    Bytes block = slice(ar.bytes, bi.file_pos + start, len);
    ASSERT_EQ(block[0], 0x02);
    Bytes words(64);
    uLongf words_len = 64;
    // The block is packed like a sector, a method byte followed by a zlib stream, and must give
    // back 16 words of 4 bytes.
    ASSERT_EQ(uncompress(words.data(), &words_len, block.data() + 1, uLong(len - 1)), Z_OK);
    ASSERT_EQ(words_len, 64u);
    Bytes u = slice(ar.bytes, bi.file_pos + bi.sector_offsets[0],
                    bi.sector_offsets[1] - bi.sector_offsets[0]);
    uint32_t sum = uint32_t(adler32(0, u.data(), uInt(u.size())));
    for (uint32_t i = 0; i < 16; i++)
        EXPECT_EQ(rd32(words, 4 * i), sum);
    EXPECT_EQ(read_back(ar.bytes, 0, bi.key), spec.files[0].data);

    const BlockInfo &one = ar.blocks[1];
    ASSERT_EQ(one.sector_offsets.size(), 3u);
    // A lone checksum stays raw at 4 bytes, so a reader has to tell packed from raw by the length
    // of the block, as with sectors.
    EXPECT_EQ(one.sector_offsets[2] - one.sector_offsets[1], 4u);
}

TEST(BuilderData, ListFileAndAttributes) {
    ArchiveSpec spec;
    spec.attributes = true;
    for (const char *n : {"a.txt", "Dir\\b.txt", "Dir\\Sub\\c.bin"}) {
        FileSpec f;
        f.name = n;
        f.data = bytes_of(std::string("contents of ") + n);
        spec.files.push_back(f);
    }
    spec.files[1].in_listfile = false;
    Archive ar = build(spec);
    const BlockInfo *lf = ar.find("(listfile)");
    ASSERT_NE(lf, nullptr);
    EXPECT_EQ(lf->flags, F_EXISTS | F_COMPRESSED | F_ENCRYPTED | F_KEY_ADJUSTED);
    EXPECT_EQ(lf->key, file_key("(listfile)", lf->file_pos, lf->file_size, true));
    Bytes text = read_back(ar.bytes, lf->block_index, lf->key);
    // Each name ends with a carriage return and a line feed. The file taken out of the list is
    // missing, and neither generated file lists itself.
    EXPECT_EQ(std::string(text.begin(), text.end()), "a.txt\r\nDir\\Sub\\c.bin\r\n");
    const BlockInfo *at = ar.find("(attributes)");
    ASSERT_NE(at, nullptr);
    EXPECT_NE(at->hash_slot, 0xFFFFFFFFu);
    // Blocks follow the files of the spec, then come the list file as block 3 and the attributes
    // as block 4.
    EXPECT_EQ(at->block_index, 4u);

    spec.listfile_text = std::string("x;y\r\n\r\nz");
    spec.listfile_storage = Storage::Stored;
    spec.listfile_encrypted = false;
    Archive custom = build(spec);
    const BlockInfo *l2 = custom.find("(listfile)");
    // Turning off encryption leaves the flag for the adjusted key in place.
    EXPECT_EQ(l2->flags, F_EXISTS | F_KEY_ADJUSTED);
    // A given text is written byte for byte, with no line end added after the last name.
    EXPECT_EQ(slice(custom.bytes, l2->file_pos, l2->file_size), bytes_of("x;y\r\n\r\nz"));
}

// "(attributes)" with every record: CRC32 from zlib, MD5 of "abc" from
// RFC 1321, the file time as given, zeros for itself.
TEST(BuilderData, AttributesRecordCrcTimeAndMd5PerBlock) {
    ArchiveSpec spec;
    spec.attributes = true;
    spec.attributes_flags = A_CRC32 | A_FILE_TIME | A_MD5;
    FileSpec f;
    f.name = "abc.txt";
    f.data = bytes_of("abc");
    f.file_time = 0x01DD90DD85EC2200ull;
    spec.files.push_back(f);
    Archive ar = build(spec);
    const BlockInfo *at = ar.find("(attributes)");
    ASSERT_NE(at, nullptr);
    ASSERT_EQ(ar.block_table_size, 3u); // abc.txt, (listfile), (attributes)
    Bytes attr = read_back(ar.bytes, at->block_index, at->key);
    // After 8 bytes of header the records lie by kind and not by block: three checksums from 8,
    // three file times from 20 and three MD5 sums from 44, which makes 92 bytes.
    ASSERT_EQ(attr.size(), 8 + 3 * (4 + 8 + 16));
    EXPECT_EQ(rd32(attr, 0), 100u);
    EXPECT_EQ(rd32(attr, 4), 7u);
    EXPECT_EQ(rd32(attr, 8), uint32_t(crc32(0, reinterpret_cast<const Bytef *>("abc"), 3)));
    // Byte 16 is 8 + 2 * 4, the checksum of block 2, which is the attributes file itself.
    EXPECT_EQ(rd32(attr, 16), 0u); // none for itself
    // The 64-bit time is stored with its low word first.
    EXPECT_EQ(rd32(attr, 20), 0x85EC2200u);
    EXPECT_EQ(rd32(attr, 24), 0x01DD90DDu);
    const uint8_t abc_md5[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                 0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    EXPECT_EQ(slice(attr, 44, 16), Bytes(abc_md5, abc_md5 + 16));
    // 44 + 2 * 16 = 76 is the MD5 entry of the attributes file.
    EXPECT_EQ(slice(attr, 76, 16), Bytes(16, 0));

    spec.attributes_flags = A_MD5;
    Archive md5_only = build(spec);
    const BlockInfo *m = md5_only.find("(attributes)");
    Bytes only = read_back(md5_only.bytes, m->block_index, m->key);
    // Kinds that are not asked for take no room, so the MD5 sums move up to directly after the
    // header.
    ASSERT_EQ(only.size(), 8 + 3 * 16);
    EXPECT_EQ(slice(only, 8, 16), Bytes(abc_md5, abc_md5 + 16));
}

// Every way of storing a file, read back from the bytes alone.
TEST(BuilderData, EveryCombinationReadsBack) {
    const Storage storages[] = {Storage::Stored, Storage::SingleUnit, Storage::Sectored};
    const Packing packings[] = {Packing::Zlib, Packing::DclMethod, Packing::Imploded};
    for (uint16_t shift : {0, 3}) {
        const uint32_t ss = 512u << shift;
        ArchiveSpec spec;
        spec.sector_shift = shift;
        int k = 0;
        // The sizes cover an empty file, one byte, exactly one sector, one byte more than a sector
        // and several sectors with a short end. Together with storage, packing and encryption they
        // give 5 * 3 * 3 * 3 = 135 files for each sector size.
        for (uint32_t size : {0u, 1u, ss, ss + 1, 3 * ss + 17})
            for (Storage st : storages)
                for (Packing pk : packings)
                    for (int enc = 0; enc < 3; enc++) {
                        FileSpec f;
                        // string + string: gcc 12 at -O3 warns falsely (-Wrestrict) of
                        // a literal + a short string
                        f.name =
                            std::string("d") + std::to_string(k % 3) + "\\f" + std::to_string(k);
                        // Random bytes in every fourth file bring raw units into the mix, and the
                        // file number as the seed keeps each run the same.
                        f.data = (k % 4 == 0) ? random_bytes(size, k) : text_bytes(size, k);
                        f.storage = st;
                        f.packing = pk;
                        f.encrypted = enc > 0;
                        f.key_adjusted = enc == 2;
                        f.sector_crc = k % 5 == 0;
                        f.dcl_literal_mode = k % 2;
                        f.dcl_dict = 4 + k % 3;
                        spec.files.push_back(f);
                        k++;
                    }
        Archive ar = build(spec);
        for (size_t i = 0; i < spec.files.size(); i++) {
            // The blocks of the spec's files come first and in order, so the same index serves for
            // both. Generated files follow after them.
            const BlockInfo &bi = ar.blocks[i];
            const FileSpec &f = spec.files[i];
            // The key is derived again from the name and the block's position and size, so a wrong
            // key in the BlockInfo would be noticed before it is used to read.
            uint32_t key =
                f.encrypted ? file_key(f.name, bi.file_pos, bi.file_size, f.key_adjusted) : 0;
            EXPECT_EQ(bi.key, key);
            EXPECT_EQ(read_back(ar.bytes, uint32_t(i), key), f.data) << f.name;
        }
    }
}

// A streamed build reads each file once, in order, and writes the very
// bytes the build in memory makes.
TEST(BuilderData, StreamedBuildWritesWhatTheBuildInMemoryMakes) {
    for (bool tables_first : {false, true}) {
        SCOPED_TRACE(tables_first ? "tables first" : "tables last");
        ArchiveSpec spec;
        spec.format_version = 1;
        spec.tables_before_data = tables_first;
        spec.attributes = true;
        spec.attributes_flags = A_CRC32 | A_FILE_TIME | A_MD5;
        spec.files = {
            file("a.txt", text_bytes(3 * 4096 + 5, 1), Storage::Sectored, Packing::Zlib,
                 Key::NameAdjusted),
            file("b.bin", random_bytes(9000, 2), Storage::Stored, Packing::None, Key::Name),
            file("c\\d.txt", text_bytes(700, 3), Storage::SingleUnit, Packing::DclMethod),
            file("e.imp", text_bytes(5000, 4), Storage::Sectored, Packing::Imploded),
            file("empty", {}, Storage::Sectored)};
        spec.files[0].sector_crc = true;
        spec.files[0].file_time = 123456789;
        const Archive whole = build(spec);

        // The original spec keeps its data and serves as the source for the read callback.
        ArchiveSpec streamed = spec;
        for (FileSpec &f : streamed.files) {
            // The size must be taken before the data is cleared, since the builder needs it to lay
            // out the archive without the bytes.
            f.streamed_size = f.data.size();
            f.data.clear();
        }
        Bytes out;
        std::vector<uint64_t> next(spec.files.size(), 0); // where each file's next read must start
        Streamed to;
        // Comparing the offset with the end of the last read allows neither gaps, repeats nor
        // steps back within a file. The ASSERT macros return without a value, so this lambda must
        // not return one either.
        to.read = [&](size_t i, uint64_t offset, uint8_t *data, size_t len) {
            ASSERT_LT(i, spec.files.size());
            EXPECT_EQ(offset, next[i]) << spec.files[i].name << " read out of order";
            ASSERT_LE(offset + len, spec.files[i].data.size());
            std::memcpy(data, spec.files[i].data.data() + offset, len);
            next[i] = offset + len;
        };
        // Places each piece by its position and grows the buffer when needed, so pieces may arrive
        // in any order.
        to.write = [&](uint64_t pos, const uint8_t *data, size_t len) {
            if (out.size() < pos + len) out.resize(pos + len);
            std::memcpy(out.data() + pos, data, len);
        };
        const Archive ar = build(streamed, to);
        EXPECT_TRUE(ar.bytes.empty());
        EXPECT_EQ(ar.length, whole.length);
        // The comparison sits inside EXPECT_TRUE so that a failure does not print two whole
        // archives.
        EXPECT_TRUE(out == whole.bytes) << "the streamed archive differs";
        for (size_t i = 0; i < spec.files.size(); i++)
            EXPECT_EQ(next[i], spec.files[i].data.size())
                << spec.files[i].name << " not read whole";
    }
}

// ---- the DCL encoder against the format's worked streams ----

TEST(BuilderDcl, ReproducesWorkedStreams) {
    struct Case {
        std::string input;
        int mode, dict;
        Bytes stream;
    };
    // In the first stream 0x01 gives the match flag 1 and seven zeros, which inverted are 1111111,
    // length symbol 15. The eight ones of 0xFF are its extra bits, and 264 + 255 = 519 ends the
    // stream after exactly 32 bits. The other streams close with the same 16 bits, shifted to
    // wherever the last token ended.
    const Case cases[] = {
        {"", 0, 4, {0x00, 0x04, 0x01, 0xFF}},
        {"", 1, 6, {0x01, 0x06, 0x01, 0xFF}},
        {"A", 1, 4, {0x01, 0x04, 0xE2, 0x80, 0x7F}},
        {"ababab", 0, 4, {0x00, 0x04, 0xC2, 0x88, 0xCD, 0x11, 0xF0, 0x0F}},
        {std::string(11, 'a'), 0, 5, {0x00, 0x05, 0xC2, 0x12, 0x83, 0x80, 0x7F}},
        {"abab", 0, 6, {0x00, 0x06, 0xC2, 0x88, 0xED, 0x05, 0xFC, 0x03}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(dcl_implode(bytes_of(c.input), c.mode, c.dict), c.stream) << c.input;
        // Parsing the listed stream, and not the encoder's output, checks the parser on its own.
        Parsed p = dcl_parse(c.stream);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.out, bytes_of(c.input));
    }
    // The tokens of the worked match streams, as the parser sees them.
    Parsed p = dcl_parse(Bytes{0x00, 0x04, 0xC2, 0x88, 0xCD, 0x11, 0xF0, 0x0F});
    ASSERT_EQ(p.tokens.size(), 3u);
    EXPECT_EQ(p.tokens[2].length, 4);
    EXPECT_EQ(p.tokens[2].distance, 2);
    p = dcl_parse(Bytes{0x00, 0x06, 0xC2, 0x88, 0xED, 0x05, 0xFC, 0x03});
    ASSERT_EQ(p.tokens.size(), 3u);
    // Length 2 at distance 2 uses the two low distance bits even though dict is 6, the special
    // case in the parser.
    EXPECT_EQ(p.tokens[2].length, 2);
    EXPECT_EQ(p.tokens[2].distance, 2);
}

TEST(BuilderDcl, ParserCodesMatchFormatExamples) {
    // The canonical codes the parser derives agree with the examples the
    // format gives: distance symbols 0, 1, 2 and literals 0x20 and 0x41
    // (shown here as code bits, the stream carries them inverted).
    HuffCode dist = canonical(kDistLen), lit = canonical(kLitLen);
    // Each pair is the code's length and its value, so 0x4 with length 4 is 0100.
    EXPECT_EQ(dist.of[0], std::make_pair(2, 0u));
    EXPECT_EQ(dist.of[1], std::make_pair(4, 0x4u));
    EXPECT_EQ(dist.of[2], std::make_pair(4, 0x5u));
    EXPECT_EQ(lit.of[0x20], std::make_pair(4, 0x0u));
    EXPECT_EQ(lit.of[0x41], std::make_pair(6, 0x1Cu));
    // The length code built from its compact table is the listed one.
    EXPECT_EQ(canonical({0x02, 0x23, 0x24, 0x35, 0x26, 0x17}).of, from_strings(kLenCodes).of);
}

TEST(BuilderDcl, StreamsParseAndKeepTheRules) {
    // The run of 'z' leads to matches of the greatest length, and the short inputs leave little or
    // nothing to match.
    std::vector<Bytes> inputs = {text_bytes(20000, 11), random_bytes(3000, 12), Bytes(5000, 'z'),
                                 bytes_of("ab"),        bytes_of("xyxy"),       Bytes(1, 0)};
    // Repeats at distances only larger dictionaries reach, and pairs that
    // recur far apart.
    Bytes far = random_bytes(300, 13);
    // The first 300 bytes return after 300 + 3500 = 3800 bytes. That lies within the 4096 of dict
    // 6 but beyond the 2048 of dict 5.
    Bytes gap = random_bytes(3500, 14);
    far.insert(far.end(), gap.begin(), gap.end());
    // The bytes are copied out first because a vector may not insert a range of its own elements.
    Bytes head(far.begin(), far.begin() + 300);
    far.insert(far.end(), head.begin(), head.end());
    inputs.push_back(far);
    Bytes pairs;
    for (int i = 0; i < 2000; i++) {
        pairs.push_back(uint8_t(i * 7));
        pairs.push_back(uint8_t(i % 3 == 0 ? 'q' : i));
    }
    inputs.push_back(pairs);
    // Record that the inputs really produced the edge cases. Without them the limits checked in
    // the loop could hold simply because no such match occurred.
    bool saw_len2 = false, saw_long = false, saw_far = false;
    for (const Bytes &in : inputs)
        for (int mode = 0; mode < 2; mode++)
            for (int dict = 4; dict <= 6; dict++) {
                Bytes s = dcl_implode(in, mode, dict);
                Parsed p = dcl_parse(s);
                ASSERT_TRUE(p.ok) << in.size() << " " << mode << " " << dict;
                EXPECT_EQ(p.mode, mode);
                EXPECT_EQ(p.dict, dict);
                EXPECT_EQ(p.out, in);
                // Nothing past the end token but the padding of its byte.
                EXPECT_EQ((p.bits_used + 7) / 8, s.size());
                for (const Token &t : p.tokens) {
                    if (!t.length) continue;
                    EXPECT_LE(t.length, 518);
                    if (t.length == 2) {
                        EXPECT_LE(t.distance, 256);
                    }
                    // The reach is 1024, 2048 or 4096 bytes for dict 4, 5 and 6.
                    EXPECT_LE(t.distance, 64 << dict);
                    saw_len2 |= t.length == 2;
                    saw_long |= t.length == 518;
                    // Only dict 6 allows such a distance, so this also shows that the larger
                    // window is put to use.
                    saw_far |= t.distance > 2048;
                }
            }
    EXPECT_TRUE(saw_len2);
    EXPECT_TRUE(saw_long);
    EXPECT_TRUE(saw_far);
    // Text packs: the encoder finds matches, not only literals.
    EXPECT_LT(dcl_implode(text_bytes(20000, 11), 1, 6).size(), 20000u / 2);
}

TEST(BuilderDcl, MethodBytes) {
    Bytes data = text_bytes(2000, 15);
    Bytes m = pack_unit(data, Packing::DclMethod, 1, 5);
    Bytes i = pack_unit(data, Packing::Imploded, 1, 5);
    ASSERT_EQ(m[0], 0x08);
    // The two packings differ only in the method byte in front, and the DCL stream behind it is
    // the same for equal mode and dictionary.
    EXPECT_EQ(Bytes(m.begin() + 1, m.end()), i);
    EXPECT_EQ(i, dcl_implode(data, 1, 5));
    EXPECT_EQ(pack_unit(data, Packing::None), data);
}

} // namespace
