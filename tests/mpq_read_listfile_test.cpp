// SPDX-License-Identifier: Zlib
// The list file through the loaded plugin: loading it at opening in every
// way it can be stored, the walks of BuildHash and EnumerateFiles over its
// entries, the wildcard rules, and the enumeration's result.
#include "tests/support/mpq_read_support.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using mpqf::FileSpec;
using mpqf::Packing;
using mpqf::Storage;
using read_support::Opened;
typedef std::vector<std::pair<std::string, uint64_t>> Listing;

FileSpec plain_file(const std::string &name, size_t size) {
    return read_support::file(name, read_support::text_bytes(size, (uint32_t)name.size()),
                              Storage::Stored, Packing::None);
}

// An archive holding `files` (each of its own size) with `text` as its list file.
mpqf::ArchiveSpec with_listfile(const std::string &text, const std::vector<FileSpec> &files) {
    mpqf::ArchiveSpec spec;
    spec.files = files;
    spec.listfile_text = text;
    return spec;
}

std::vector<std::string> names_of(const Listing &l) {
    std::vector<std::string> out;
    for (auto &e : l)
        out.push_back(e.first);
    return out;
}

TEST(ListFile, IsLoadedHoweverItIsStored) {
    struct Way {
        Storage storage;
        Packing packing;
        bool encrypted, adjusted;
    };
    const Way ways[] = {
        {Storage::Sectored, Packing::Zlib, true, true}, // what the common tools write
        {Storage::Sectored, Packing::Imploded, true, false},
        {Storage::SingleUnit, Packing::Zlib, true, true},
        {Storage::SingleUnit, Packing::DclMethod, false, false},
        {Storage::Stored, Packing::None, true, true},
        {Storage::Stored, Packing::None, false, false},
    };
    std::string text;
    std::vector<FileSpec> files;
    for (int i = 0; i < 400; i++) { // a list file of several sectors
        files.push_back(plain_file("Dir\\File" + std::to_string(i) + ".txt", 3));
        text += "Dir\\File" + std::to_string(i) + ".txt\r\n";
    }
    for (const Way &w : ways) {
        mpqf::ArchiveSpec spec = with_listfile(text, files);
        spec.sector_shift = 0;
        spec.listfile_storage = w.storage;
        spec.listfile_packing = w.packing;
        spec.listfile_encrypted = w.encrypted;
        spec.listfile_key_adjusted = w.adjusted;
        Opened o(spec);
        std::vector<std::string> names = test_host::build_hash_names(o.a);
        ASSERT_EQ(names.size(), 400u);
        EXPECT_EQ(names[0], "Dir/File0.txt");
        EXPECT_EQ(names[399], "Dir/File399.txt");
        EXPECT_EQ(o.console(), "");
    }
}

TEST(ListFile, EntriesAndSeparators) {
    std::vector<FileSpec> files = {plain_file("a", 1), plain_file("b", 2), plain_file("c", 3)};
    Opened o(with_listfile("a;b\r\n\r\nc", files));
    EXPECT_EQ(test_host::build_hash_names(o.a), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(test_host::enumerate(o.a, "*"), (Listing{{"a", 1}, {"b", 2}, {"c", 3}}));

    // A leading separator: BuildHash skips it, the enumeration meets an
    // empty first entry, which only an empty or all-star pattern matches.
    Opened lead(with_listfile(";\na\nb", files));
    EXPECT_EQ(test_host::build_hash_names(lead.a), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(test_host::enumerate(lead.a, ""), (Listing{{"", 0}}));
    EXPECT_EQ(test_host::enumerate(lead.a, "**"), (Listing{{"", 0}, {"a", 1}, {"b", 2}}));
    EXPECT_EQ(test_host::enumerate(lead.a, "a"), (Listing{{"a", 1}}));
}

TEST(ListFile, LongEntries) {
    std::vector<FileSpec> files;
    std::string text;
    for (size_t len : {126, 127, 128, 1000}) {
        std::string name(len, len == 1000 ? (char)'z' : (char)('a' + len - 126));
        files.push_back(plain_file(name, len));
        text += name + "\n";
    }
    Opened o(with_listfile(text, files));
    std::vector<std::string> hashed = test_host::build_hash_names(o.a);
    ASSERT_EQ(hashed.size(), 2u);
    EXPECT_EQ(hashed[0].size(), 126u);
    EXPECT_EQ(hashed[1].size(), 127u);
    Listing listed = test_host::enumerate(o.a, "*");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].first.size(), 126u);
    EXPECT_EQ(listed[0].second, 126u);
}

TEST(ListFile, BackslashesBecomeSlashesAndNulEndsTheText) {
    std::vector<FileSpec> files = {plain_file("dir\\x.wav", 5), plain_file("dir/y.wav", 6),
                                   plain_file("z", 7)};
    std::string text = "dir\\x.wav\ndir/y.wav\n";
    text += '\0';
    text += "z\n";
    Opened o(with_listfile(text, files));
    EXPECT_EQ(test_host::build_hash_names(o.a),
              (std::vector<std::string>{"dir/x.wav", "dir/y.wav"}));
    EXPECT_EQ(test_host::enumerate(o.a, "dir/*"), (Listing{{"dir/x.wav", 5}, {"dir/y.wav", 6}}));
}

TEST(ListFile, NamesNotHeldAndPatchFiles) {
    FileSpec patch = plain_file("p.bin", 9);
    patch.extra_flags = mpqf::F_PATCH_FILE;
    Opened o(with_listfile("A.WAV\nmissing\np.bin", {plain_file("a.wav", 4), patch}));
    EXPECT_EQ(test_host::build_hash_names(o.a), (std::vector<std::string>{"A.WAV"}));
    // Spelled as the list file spells it; sizes 0 for what cannot be found.
    EXPECT_EQ(test_host::enumerate(o.a, "*"),
              (Listing{{"A.WAV", 4}, {"missing", 0}, {"p.bin", 0}}));
    EXPECT_EQ(test_host::enumerate(o.a, "a.wav"), (Listing{{"A.WAV", 4}}));
}

// The walks remember what each name's lookup found; walking again offers
// the same, and says again what a lookup says of a patch file.
TEST(ListFile, WalksRepeatAlike) {
    FileSpec patch = plain_file("p.bin", 9);
    patch.extra_flags = mpqf::F_PATCH_FILE;
    Opened o(with_listfile("A.WAV\nmissing\np.bin\nb",
                           {plain_file("a.wav", 4), patch, plain_file("b", 2)}));
    o.host.set_developer(1.0f);
    const std::string message = "Cannot cope with patch files\n";
    for (int walk = 0; walk < 3; walk++) {
        SCOPED_TRACE(walk);
        o.host.clear_calls();
        EXPECT_EQ(test_host::enumerate(o.a, "*"),
                  (Listing{{"A.WAV", 4}, {"missing", 0}, {"p.bin", 0}, {"b", 2}}));
        EXPECT_EQ(o.console(), message);
        o.host.clear_calls();
        EXPECT_EQ(test_host::build_hash_names(o.a), (std::vector<std::string>{"A.WAV", "b"}));
        EXPECT_EQ(o.console(), message);
        o.host.clear_calls();
        EXPECT_EQ(test_host::enumerate(o.a, "?"), (Listing{{"b", 2}}));
        EXPECT_EQ(o.console(), "");
    }
}

TEST(ListFile, BuildHashHandsOutEachFilesBlockEntry) {
    std::vector<FileSpec> files = {plain_file("one", 10), plain_file("two", 20)};
    Opened o(with_listfile("two\none", files));
    static std::vector<std::pair<std::string, void *>> seen;
    seen.clear();
    o.a->funcs.BuildHash(o.a, 42,
                         [](int32_t tag, const char *name, void *null, void *h) -> int32_t {
                             EXPECT_EQ(tag, 42);
                             EXPECT_EQ(null, nullptr);
                             seen.emplace_back(name, h);
                             return 0;
                         });
    ASSERT_EQ(seen.size(), 2u);
    for (auto &[name, handle] : seen) {
        test_host::HostLocation by_name{}, by_handle{};
        ASSERT_EQ(o.a->funcs.FindFile(o.a, &by_name, name.c_str(), nullptr), 1);
        ASSERT_EQ(o.a->funcs.FindFile(o.a, &by_handle, nullptr, handle), 1);
        EXPECT_EQ(by_handle.index, by_name.index);
        EXPECT_EQ(by_handle.index, (int32_t)o.built.find(name)->block_index);
        EXPECT_EQ(by_handle.len, name == "one" ? 10u : 20u);
    }
    EXPECT_NE(seen[0].second, seen[1].second);
}

// Encrypted files whose key nothing in them gives back: a host that knows
// them only from BuildHash reads them by the handle it got, because the
// walk's lookup of each name remembered its key.
TEST(ListFile, HandlesFromBuildHashReadEncryptedFiles) {
    const std::vector<uint8_t> data = read_support::text_bytes(3000, 9);
    std::vector<FileSpec> files = {
        read_support::file("dir\\stored.bin", data, Storage::Stored, Packing::None,
                           read_support::Key::Name),
        read_support::file("dir\\single.bin", data, Storage::SingleUnit, Packing::Zlib,
                           read_support::Key::Name),
        read_support::file("dir\\adjusted.bin", data, Storage::Stored, Packing::None,
                           read_support::Key::NameAdjusted),
    };
    Opened o(with_listfile("dir\\stored.bin\ndir\\single.bin\ndir\\adjusted.bin\n", files));
    static std::vector<void *> handles;
    for (int walk = 0; walk < 2; walk++) {
        handles.clear();
        o.a->funcs.BuildHash(o.a, 0, [](int32_t, const char *, void *, void *h) -> int32_t {
            handles.push_back(h);
            return 1;
        });
        ASSERT_EQ(handles.size(), 3u);
        for (void *h : handles) {
            test_host::HostLocation loc{};
            ASSERT_EQ(o.a->funcs.FindFile(o.a, &loc, nullptr, h), 1);
            EXPECT_EQ(read_support::read_file_whole(o.a, loc), data);
        }
    }
    EXPECT_EQ(o.console(), "");
}

TEST(ListFile, NoListFileOffersNoNames) {
    mpqf::ArchiveSpec spec;
    spec.files = {plain_file("a", 1)};
    spec.listfile = false;
    Opened o(spec);
    EXPECT_TRUE(test_host::build_hash_names(o.a).empty());
    int calls = 0;
    EXPECT_EQ(
        o.a->funcs.EnumerateFiles(
            o.a, "*",
            [](const char *, uint64_t, int64_t, void *c, test_host::HostArchive *) -> int32_t {
                ++*(int *)c;
                return 0;
            },
            &calls),
        1);
    EXPECT_EQ(calls, 0);
    // The file itself is still there to read.
    EXPECT_EQ(test_host::read_by_readfile(o.a, "a").bytes, spec.files[0].data);
}

TEST(ListFile, StatedSizeTheStoredFormCannotHoldMeansNoListFile) {
    mpqf::ArchiveSpec spec = with_listfile("a\n", {plain_file("a", 1)});
    spec.listfile_storage = Storage::Stored;
    spec.listfile_packing = Packing::None;
    spec.listfile_encrypted = false;
    for (uint32_t size : {0x7FFFFFF0u, 0xFFFFFFFFu}) {
        mpqf::Archive built = mpqf::build(spec);
        read_support::patch_block(built, built.find("(listfile)")->block_index,
                                  [size](uint32_t *w) { w[2] = size; });
        Opened o(built.bytes);
        ASSERT_NE(o.a, nullptr);
        EXPECT_TRUE(test_host::build_hash_names(o.a).empty());
        EXPECT_TRUE(test_host::enumerate(o.a, "*").empty());
        EXPECT_TRUE(o.host.errors().empty());
    }
}

TEST(ListFile, LoadsWhenReadingItWouldSucceed) {
    // A sectored list file is read through its sector table, so its block
    // may claim more stored bytes than the table uses, up to the archive's
    // last byte. One byte more runs past the archive and is refused like
    // any block that does; one of 0, which its table cannot lie within,
    // fails its table.
    const std::string CORRUPT = "mpq: corrupt file data in \"test.mpq\"\n";
    struct Case {
        int64_t past_end; // stored size minus the bytes from its position to the archive's end
        bool none;        // a stored size of 0
        bool loads;
    };
    for (Case c : {Case{0, false, true}, Case{1, false, false}, Case{0, true, false}}) {
        SCOPED_TRACE(::testing::Message() << c.past_end << (c.none ? " none" : ""));
        mpqf::ArchiveSpec spec = with_listfile("a;b\n", {plain_file("a", 3), plain_file("b", 5)});
        spec.listfile_storage = Storage::Sectored;
        mpqf::Archive built = mpqf::build(spec);
        const mpqf::BlockInfo *b = built.find("(listfile)");
        uint32_t stored = c.none ? 0 : uint32_t(built.bytes.size() - b->pos + c.past_end);
        read_support::patch_block(built, b->block_index, [stored](uint32_t *w) { w[1] = stored; });
        Opened o(built.bytes);
        ASSERT_NE(o.a, nullptr);
        // A stored size of 0 cannot hold the list file's size: it is passed
        // over unread at opening.
        EXPECT_EQ(o.console(), c.loads || c.none ? "" : CORRUPT);
        std::vector<std::string> expect;
        if (c.loads) expect = {"a", "b"};
        EXPECT_EQ(test_host::build_hash_names(o.a), expect);
        o.host.clear_calls();
        bool readable =
            test_host::read_by_readfile(o.a, "(listfile)").bytes == read_support::bytes_of("a;b\n");
        EXPECT_EQ(readable, c.loads);
        EXPECT_EQ(o.console(), c.loads ? "" : CORRUPT);
    }
}

// ---------------------------------------------------------------- wildcards

TEST(Wildcards, MatchEntriesAsTheRulesSay) {
    // The empty first entry, then names that show each rule.
    Opened o(with_listfile("\na.wav\na.b.wav\ndir/b.wav\nA.WAV\nabcabd\nabd", {}));
    typedef std::vector<std::string> Names;
    const std::pair<const char *, Names> table[] = {
        {"*.wav", {"a.wav", "A.WAV"}}, // a '*' stops at the first full stop, never passes '/'
        {"*", {"", "a.wav", "a.b.wav", "A.WAV", "abcabd", "abd"}},
        {"dir/*", {"dir/b.wav"}},
        {"*/*", {"dir/b.wav"}},
        {"?\?\?/b.wav", {"dir/b.wav"}},
        {"*?b.wav", {"dir/b.wav"}},
        {"?.WAV", {"a.wav", "A.WAV"}},
        {"a.wav", {"a.wav", "A.WAV"}},
        {"*bd", {"abd"}},
        {"*?", {}},
        {"a.wav*", {"a.wav", "A.WAV"}},
        {"a.wav**", {"a.wav", "A.WAV"}},
        {"", {""}},
        {"*.b*", {"a.b.wav"}}, // a last '*' takes the rest, up to a slash
        {"a?b.wav", {"a.b.wav"}},
    };
    for (const auto &[pattern, expect] : table)
        EXPECT_EQ(names_of(test_host::enumerate(o.a, pattern)), expect)
            << "pattern '" << pattern << "'";
}

// The rules, one character at a time, as the oracle for random entries and
// patterns: long entries, stop characters in either case, and entries that
// end where the next one in the text would let a '*' stop.
bool rule_match(const std::string &entry, const std::string &pattern) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    auto at = [&](size_t i) { return i < pattern.size() ? pattern[i] : '\0'; };
    size_t e = 0, p = 0;
    for (;;) {
        if (e == entry.size()) {
            while (at(p) == '*')
                p++;
            return p == pattern.size();
        }
        if (at(p) == '?') {
            e++;
            p++;
        } else if (at(p) == '*') {
            if (entry[e] == '/' || fold(entry[e]) == fold(at(p + 1)))
                p++;
            else
                e++;
        } else {
            if (fold(at(p)) != fold(entry[e])) return false;
            e++;
            p++;
        }
    }
}

TEST(Wildcards, RandomEntriesAndPatternsFollowTheRules) {
    std::mt19937 rng(5);
    auto random_text = [&](const char *alphabet, size_t max_len) {
        std::string t(rng() % (max_len + 1), ' ');
        for (char &c : t)
            c = alphabet[rng() % strlen(alphabet)];
        return t;
    };
    std::vector<std::string> entries;
    std::string text;
    for (int i = 0; i < 300; i++) {
        std::string e = random_text("aAbB./x", 45);
        if (e.empty()) continue;
        entries.push_back(e);
        text += e + (i % 3 ? "\n" : ";");
    }
    Opened o(with_listfile(text, {}));
    int matched = 0;
    for (int i = 0; i < 400; i++) {
        std::string pattern = random_text("aAbB./x*?**", 7);
        std::vector<std::string> expect;
        for (const std::string &e : entries)
            if (rule_match(e, pattern)) expect.push_back(e);
        matched += !expect.empty();
        ASSERT_EQ(names_of(test_host::enumerate(o.a, pattern.c_str())), expect)
            << "pattern '" << pattern << "'";
    }
    EXPECT_GT(matched, 100);
}

// ---------------------------------------------------------------- enumeration result

struct Counting {
    int calls = 0;
    int32_t answer;
};

int32_t answer_with(const char *, uint64_t, int64_t zero, void *c, test_host::HostArchive *) {
    EXPECT_EQ(zero, 0);
    Counting *k = (Counting *)c;
    k->calls++;
    return k->answer;
}

TEST(Enumeration, ResultIsTheLastAnswer) {
    Opened o(with_listfile("a\nb\nc\n", {plain_file("a", 1)}));
    Counting stop{0, 0}, five{0, 5}, none{0, 7};
    EXPECT_EQ(o.a->funcs.EnumerateFiles(o.a, "*", answer_with, &stop), 0);
    EXPECT_EQ(stop.calls, 1);
    EXPECT_EQ(o.a->funcs.EnumerateFiles(o.a, "*", answer_with, &five), 5);
    EXPECT_EQ(five.calls, 3);
    EXPECT_EQ(o.a->funcs.EnumerateFiles(o.a, "nothing", answer_with, &none), 1);
    EXPECT_EQ(none.calls, 0);
    // The archive handed to the callback is the archive enumerated.
    static test_host::HostArchive *seen;
    o.a->funcs.EnumerateFiles(
        o.a, "a",
        [](const char *, uint64_t, int64_t, void *, test_host::HostArchive *a) -> int32_t {
            seen = a;
            return 1;
        },
        nullptr);
    EXPECT_EQ(seen, o.a);
}

} // namespace
