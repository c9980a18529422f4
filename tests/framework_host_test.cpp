// SPDX-License-Identifier: Zlib
// The plugin framework through the loaded library: entry points, export
// table, builtin lookup and wrappers, console and error output. Routines the
// library does not export are reached through its static symbol table.
#include "plugin/plugin.h" // the types of the internals reached by name
#include "tests/support/test_host.h"
#include "tests/support/builtin_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

using test_host::Host;

// The 81 builtins as the engine page lists them, written out here rather
// than taken from the plugin's own list (plugin/builtins.def), so that a
// misspelled, misordered or mistyped builtin fails even where nothing calls
// it: the name, the kinds of its arguments in call order (w a 64-bit word,
// i a 32-bit integer, f a 32-bit float), whether it yields a float, and
// whether the plugin looks it up at initialisation. The looked-up ones come
// first, in the order of the lookup.
struct EngineBuiltin {
    const char *name;
    const char *kinds;
    bool float_result;
    // False for the last four rows. Of these, only Plug_GetEngineFunction gets a handle at all,
    // from the first argument word at entry.
    bool lookup;
};
// Row order matters: the tests compare row i with the plugin's i-th list entry and, for the
// looked-up rows, with the i-th lookup the host receives. Adding or removing a builtin also means
// changing the counts 81 and 77 used below.
const EngineBuiltin ENGINE_BUILTINS[] = {
    {"Con_Print", "w", false, true},
    {"Plug_ExportToEngine", "wi", false, true},
    {"Plug_ExportNative", "ww", false, true},
    {"Plug_GetNativePointer", "w", false, true},
    {"Sys_Error", "w", false, true},
    {"ReadInputBuffer", "wi", false, true},
    {"UpdateInputBuffer", "wi", false, true},
    {"Sys_Milliseconds", "", false, true},
    {"Cmd_AddCommand", "w", false, true},
    {"Cmd_Args", "wi", false, true},
    {"Cmd_Argv", "iwi", false, true},
    {"Cmd_Argc", "", false, true},
    {"Cmd_AddText", "wi", false, true},
    {"Cvar_SetString", "ww", false, true},
    {"Cvar_SetFloat", "wf", false, true},
    {"Cvar_GetString", "wwi", false, true},
    {"Cvar_GetFloat", "w", true, true},
    {"Cvar_Register", "wwiw", false, true},
    {"Cvar_Update", "iwww", false, true},
    {"VFS_Open", "www", false, true},
    {"FS_Open", "wwi", false, true},
    {"FS_Read", "iwi", false, true},
    {"FS_Write", "iwi", false, true},
    {"FS_Close", "i", false, true},
    {"FS_Seek", "iii", false, true},
    {"FS_GetLen", "iww", false, true},
    {"Net_TCPConnect", "wi", false, true},
    {"Net_TCPListen", "wii", false, true},
    {"Net_Accept", "iwi", false, true},
    {"Net_Recv", "iwi", false, true},
    {"Net_Send", "iwi", false, true},
    {"Net_Close", "i", false, true},
    {"Net_SetTLSClient", "iw", false, true},
    {"CL_GetStats", "iwi", false, true},
    {"GetPlayerInfo", "iw", false, true},
    {"LocalPlayerNumber", "", false, true},
    {"GetLocalPlayerNumbers", "iiww", false, true},
    {"GetLastInputFrame", "iw", false, true},
    {"GetTrackerOwnFrags", "iww", true, true},
    {"GetServerInfo", "wi", false, true},
    {"SetUserInfo", "ww", false, true},
    {"LocalSound", "w", false, true},
    {"Menu_Control", "i", false, true},
    {"Key_GetKeyCode", "w", false, true},
    {"GetLocationName", "wwi", false, true},
    {"GetTeamInfo", "wiii", false, true},
    {"GetWeaponStats", "iwi", false, true},
    {"GetNetworkInfo", "wi", false, true},
    {"PR_GetVMInstance", "i", false, true},
    {"Draw_LoadImageData", "wwwi", false, true},
    {"Draw_LoadImageShader", "ww", false, true},
    {"Draw_LoadImage", "wi", false, true},
    {"Draw_Image", "ffffffffi", false, true},
    {"Draw_ImageSize", "iww", false, true},
    {"Draw_Line", "ffff", false, true},
    {"Draw_Fill", "ffff", false, true},
    {"Draw_Character", "iii", false, true},
    {"Draw_String", "ffw", false, true},
    {"Draw_CharacterH", "fffii", false, true},
    {"Draw_StringH", "fffiw", false, true},
    {"Draw_StringWidth", "fiw", true, true},
    {"Draw_Colourpa", "if", false, true},
    {"Draw_Colourp", "i", false, true},
    {"Draw_Colour3f", "fff", false, true},
    {"Draw_Colour4f", "ffff", false, true},
    {"SCR_CenterPrint", "w", false, true},
    {"Plug_GetPluginName", "iwi", false, true},
    {"Con_SubPrint", "ww", false, true},
    {"Con_RenameSub", "ww", false, true},
    {"Con_IsActive", "w", false, true},
    {"Con_SetActive", "w", false, true},
    {"Con_Destroy", "w", false, true},
    {"Con_NameForNum", "iwi", false, true},
    {"Con_GetConsoleFloat", "ww", true, true},
    {"Con_SetConsoleFloat", "wwf", false, true},
    {"Con_GetConsoleString", "wwwi", false, true},
    {"Con_SetConsoleString", "www", false, true},
    {"Plug_GetEngineFunction", "w", false, false},
    {"Cmd_TokenizeString", "w", false, false},
    {"Mod_GetPluginModelFuncs", "i", false, false},
    {"FS_NativePath", "wiwi", false, false},
};
// The list comparison below indexes this table up to the length of the plugin's list, which it
// first asserts to be 81; the equal count here keeps that loop in bounds.
static_assert(sizeof ENGINE_BUILTINS / sizeof ENGINE_BUILTINS[0] == 81);

// The 77 builtins the plugin asks for at initialisation, in order.
const std::vector<const char *> LOOKUP_ORDER = [] {
    std::vector<const char *> names;
    for (const EngineBuiltin &b : ENGINE_BUILTINS)
        if (b.lookup) names.push_back(b.name);
    return names;
}();

// Records a failure and returns null when the symbol is missing. A fatal gtest assertion is not
// possible here, since those need a function returning void, so callers have to check the pointer
// before using it.
template <class T> T need(const Host &h, const char *name) {
    T p = h.internal_as<T>(name);
    if (!p) ADD_FAILURE() << "no symbol " << name << " in the plugin";
    return p;
}

// A routine or variable of the loaded plugin by its name, with the type of
// its declaration in the plugin's headers, so that a changed signature
// fails to compile here.
#define INTERNAL(h, symbol) need<decltype(&symbol)>(h, #symbol)
// Every builtin's handle is declared alike.
using BuiltinHandle = decltype(&BUILTIN_Con_Print);

// Integers and floats of 32 bits travel in the low half of a 64-bit slot. Tests compare only that
// half, so they make no demand on the upper one.
uint32_t low(uint64_t v) {
    return (uint32_t)v;
}
// Comparing bit patterns tells -0.0 from 0.0, which compare equal as floats.
uint32_t bits(float f) {
    return std::bit_cast<uint32_t>(f);
}

// The calls made since `from`.
std::vector<test_host::Call> since(const Host &h, size_t from) {
    // Returns a copy, so calls made later do not disturb it. The starting index must have been
    // taken after the last clear_calls, or it may lie beyond the end of the list.
    return std::vector<test_host::Call>(h.calls().begin() + (std::ptrdiff_t)from, h.calls().end());
}

// ---- entry and lookup ----

TEST(Entry, LibraryExportsExactlyTheTwoEntryPoints) {
    std::vector<std::string> names = test_host::elf_defined_symbols(MPQ_PLUGIN_PATH, true);
    // The order of a symbol table means nothing here, so both sides are compared sorted.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"dllEntry", "vmMain"}));

    // The same through nm, where binutils are installed.
    FILE *p = popen("nm -D --defined-only '" MPQ_PLUGIN_PATH "' 2>/dev/null", "r");
    // popen succeeds even where nm is not installed, because it starts a shell; the missing tool
    // shows only in the exit status read below.
    ASSERT_NE(p, nullptr);
    std::vector<std::string> nm_names;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        char addr[64], type[8], name[400];
        // Each field width is one less than its array, leaving room for the NUL.
        if (sscanf(line, "%63s %7s %399s", addr, type, name) == 3) nm_names.push_back(name);
    }
    int status = pclose(p);
    // With any other status the second check is skipped, so a machine without binutils still
    // passes on the ELF reading above.
    if (status == 0) {
        std::sort(nm_names.begin(), nm_names.end());
        EXPECT_EQ(nm_names, (std::vector<std::string>{"dllEntry", "vmMain"}));
    }
}

TEST(Entry, InitLooksUpThe77BuiltinsInOrder) {
    Host h;
    h.init();
    std::vector<std::string> asked = h.calls_named("Plug_GetEngineFunction");
    // Fatal, because the loops below index LOOKUP_ORDER and the host's calls up to 77.
    ASSERT_EQ(asked.size(), 77u);
    EXPECT_EQ(asked.front(), "Con_Print");
    EXPECT_EQ(asked.back(), "Con_SetConsoleString");
    for (size_t i = 0; i < asked.size(); i++)
        EXPECT_EQ(asked[i], LOOKUP_ORDER[i]) << "lookup " << i;
    // The lookups come first, before anything else reaches the host.
    for (size_t i = 0; i < 77; i++)
        EXPECT_EQ(h.calls()[i].name, "Plug_GetEngineFunction") << "call " << i;

    // Each answer is stored in its handle; the handle of Plug_GetEngineFunction
    // comes from the first argument word.
    for (const char *name : LOOKUP_ORDER) {
        // Each handle is a variable named BUILTIN_ followed by the builtin's name, so it can be
        // found from the table's text alone.
        BuiltinHandle handle = need<BuiltinHandle>(h, (std::string("BUILTIN_") + name).c_str());
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(*handle, h.handle_of(name)) << name;
    }
    EXPECT_EQ(*INTERNAL(h, BUILTIN_Plug_GetEngineFunction), h.handle_of("Plug_GetEngineFunction"));
    // Nothing asks the host for these three, so their handles keep their initial 0.
    for (const char *name : {"Cmd_TokenizeString", "Mod_GetPluginModelFuncs", "FS_NativePath"})
        EXPECT_EQ(*need<BuiltinHandle>(h, (std::string("BUILTIN_") + name).c_str()), 0) << name;
}

// The plugin's own list, from which its handles, wrappers and lookup are
// generated, says what the engine page says, row by row.
TEST(Entry, BuiltinListMatchesTheEnginePage) {
    const size_t n = sizeof test_support::listed_builtins / sizeof test_support::listed_builtins[0];
    ASSERT_EQ(n, 81u);
    for (size_t i = 0; i < n; i++) {
        const test_support::ListedBuiltin &l = test_support::listed_builtins[i];
        const EngineBuiltin &e = ENGINE_BUILTINS[i];
        SCOPED_TRACE(e.name);
        EXPECT_STREQ(l.name, e.name) << "row " << i;
        // The plugin's list may separate the kinds with commas or spaces and use capitals, so it
        // is reduced to the table's form first: "W, I" would become "wi". The cast matters because
        // tolower is undefined for negative char values.
        std::string kinds;
        for (const char *k = l.kinds; *k; k++)
            if (*k != ',' && *k != ' ') kinds += (char)tolower((unsigned char)*k);
        EXPECT_EQ(kinds, e.kinds);
        EXPECT_EQ(l.arity, (int)strlen(e.kinds));
        EXPECT_EQ(l.float_result, e.float_result);
        EXPECT_EQ(l.lookup, e.lookup);
    }
}

// Slot 0 holds Plug_Init without being announced, so the engine hears only of UpdateVideo, in slot
// 1. The remaining slots must be null, as later tests count on slot 2 being the first free one.
TEST(Entry, InitExportsUpdateVideoInSlot1AndReturnsPlugInitResult) {
    Host h;
    EXPECT_EQ(h.init(), 1);
    EXPECT_EQ(h.exported_to_engine(),
              (std::vector<std::pair<std::string, int32_t>>{{"UpdateVideo", 1}}));
    // The leading :: is needed because the local variable hides the plugin's array of the same
    // name inside its own initialiser.
    ExportEntry *exports = need<decltype(&::exports[0])>(h, "exports");
    ASSERT_NE(exports, nullptr);
    EXPECT_STREQ(exports[0].name, "Plug_Init");
    EXPECT_STREQ(exports[1].name, "UpdateVideo");
    for (int i = 2; i < 16; i++)
        EXPECT_EQ(exports[i].name, nullptr) << "slot " << i;
    EXPECT_TRUE(h.errors().empty());

    // A host without archive support: the plugin's own initialisation says no.
    Host refusing;
    // Has to be set before init, since the plugin offers its archive type during initialisation.
    // The 0 it gets back there becomes the result of init.
    refusing.set_export_native_result("FS_RegisterArchiveType_mpq", 0);
    EXPECT_EQ(refusing.init(), 0);
}

TEST(Entry, UpdateVideoKeepsTheLowHalvesOfWords0And1) {
    Host h;
    h.init();
    PlugVideo *pvid = need<decltype(&::pvid)>(h, "pvid");
    ASSERT_NE(pvid, nullptr);
    size_t before = h.calls().size();
    EXPECT_EQ(h.vm_main(1, {7, 9}), 1);
    EXPECT_EQ(pvid->first, 7);
    EXPECT_EQ(pvid->second, 9);
    // The low half of the first word is 7. That of the second is 0xfffffff7, which is -9 as a
    // signed 32-bit number; the upper halves must leave no trace.
    EXPECT_EQ(h.vm_main(1, {0x1234567800000007, (int64_t)0xabcdef01fffffff7}), 1);
    EXPECT_EQ(pvid->first, 7);
    EXPECT_EQ(pvid->second, -9);
    // The export only stores its two values and makes no call back into the host.
    EXPECT_EQ(h.calls().size(), before);
}

// An exported function receives nothing but the argument words, so probe hands what it saw to the
// test through this global.
std::array<int64_t, 12> g_seen;
intptr_t probe(intptr_t *args) {
    std::copy(args, args + 12, g_seen.begin());
    // Both halves are nonzero and the top bit is set, so a result narrowed to 32 bits on the way
    // would show.
    return (intptr_t)0x8123456789abcdefull;
}
// Differs from probe in address and result, so a test can tell which of the two a slot holds.
intptr_t other(intptr_t *) {
    return 5;
}

TEST(Entry, VmMainHandsAllTwelveWordsAndReturnsAll64Bits) {
    Host h;
    h.init();
    // A value wider than 32 bits, to show that the result is not narrowed on its way through
    // Plug_Export.
    h.set_export_to_engine_result(0x7766554433221100);
    auto plug_export = INTERNAL(h, Plug_Export);
    ASSERT_NE(plug_export, nullptr);
    // Plug_Export hands back the announcement's result unchanged.
    EXPECT_EQ(plug_export("Probe", probe), 0x7766554433221100);
    EXPECT_EQ(h.exported_to_engine().back(), (std::pair<std::string, int32_t>{"Probe", 2}));
    // Word i repeats the byte i + 1 and has its top bit flipped, so word 0 is 0x8101010101010101.
    // All twelve differ in both halves, which makes a swapped, dropped or narrowed word visible.
    std::array<int64_t, 12> words;
    for (int i = 0; i < 12; i++)
        words[i] = (int64_t)(0x0101010101010101ull * (uint64_t)(i + 1)) ^ INT64_MIN;
    // Cleared first, so that a call which never reaches probe cannot pass on old contents.
    g_seen.fill(0);
    EXPECT_EQ(h.vm_main(2, words), (int64_t)0x8123456789abcdefull);
    EXPECT_EQ(g_seen, words);
}

TEST(Entry, SlotsOutsideTheTableOrFreeReturn0AndCallNothing) {
    Host h;
    h.init();
    size_t before = h.calls().size();
    // Slots 2 and 15 are inside the table but free, and 16 is the first one past it. The 64-bit
    // extremes would catch a slot number that is narrowed or negated before its range is checked.
    for (int64_t slot :
         {int64_t{2}, int64_t{15}, int64_t{16}, int64_t{-1}, int64_t{1000}, INT64_MIN, INT64_MAX})
        EXPECT_EQ(h.vm_main(slot, {1, 2, 3}), 0) << "slot " << slot;
    EXPECT_EQ(h.calls().size(), before);
}

TEST(Entry, FullTableReportsTooManyExports) {
    Host h;
    h.init();
    auto plug_export = INTERNAL(h, Plug_Export);
    ASSERT_NE(plug_export, nullptr);
    static const char *const names[] = {"e2", "e3",  "e4",  "e5",  "e6",  "e7",  "e8",
                                        "e9", "e10", "e11", "e12", "e13", "e14", "e15"};
    // Fourteen names fill slots 2 to 15. Each call returns the host's own answer to the
    // announcement, here 1.
    for (const char *name : names)
        EXPECT_EQ(plug_export(name, other), 1);
    std::vector<std::pair<std::string, int32_t>> announced = h.exported_to_engine();
    // UpdateVideo from init plus the fourteen above. Slot 0 was never announced, so slot n stands
    // at index n - 1.
    ASSERT_EQ(announced.size(), 15u);
    for (int slot = 2; slot < 16; slot++)
        EXPECT_EQ(announced[(size_t)slot - 1],
                  (std::pair<std::string, int32_t>{names[slot - 2], slot}));
    EXPECT_TRUE(h.errors().empty());

    size_t before = h.calls().size();
    // Uses probe rather than other, so that an overwritten slot would show in the table check
    // below.
    EXPECT_EQ(plug_export("one too many", probe), 0);
    ASSERT_EQ(h.errors(), std::vector<std::string>{"Plugin exports too many functions"});
    EXPECT_EQ(since(h, before).size(), 1u); // the report, no announcement
    ExportEntry *exports = need<decltype(&::exports[0])>(h, "exports");
    for (int slot = 2; slot < 16; slot++) {
        EXPECT_STREQ(exports[slot].name, names[slot - 2]);
        EXPECT_EQ(exports[slot].func, other);
    }
    // The last slot still runs the function stored before the refused export; probe would have
    // returned a different number.
    EXPECT_EQ(h.vm_main(15, {}), 5);

    // Initialising again on a full table: reported, and the plugin's own
    // initialisation still runs.
    h.clear_calls();
    EXPECT_EQ(h.init(), 1);
    EXPECT_EQ(h.errors(), std::vector<std::string>{"Plugin exports too many functions"});
    EXPECT_TRUE(h.exported_to_engine().empty());
    EXPECT_NE(h.native("FS_RegisterArchiveType_mpq"), nullptr);
}

TEST(Entry, InitAgainLooksUpAfreshAndTakesTheNextSlot) {
    Host h;
    h.init();
    h.remove_builtin("Con_Print");
    h.init();
    // Twice 77: the second init repeats every lookup instead of keeping the first answers.
    EXPECT_EQ(h.calls_named("Plug_GetEngineFunction").size(), 154u);
    // The host no longer knows this builtin, and its answer has replaced the handle from the first
    // init, which would now be stale.
    EXPECT_EQ(*INTERNAL(h, BUILTIN_Con_Print), 0);
    EXPECT_EQ(h.exported_to_engine(), (std::vector<std::pair<std::string, int32_t>>{
                                          {"UpdateVideo", 1}, {"UpdateVideo", 2}}));
    // The table is not cleared between the two inits, so UpdateVideo sits in slot 2 as well and is
    // callable there.
    EXPECT_EQ(h.vm_main(2, {3, 4}), 1);
}

TEST(Entry, HostWithoutPlugGetEngineFunctionGetsNoCallAndNoCrash) {
    Host h;
    h.remove_builtin("Plug_GetEngineFunction");
    // Without this function no other builtin can be found, Sys_Error included, so the failure can
    // only be told through the return value.
    EXPECT_EQ(h.init(), 0);
    EXPECT_TRUE(h.calls().empty());
}

TEST(Entry, MissingExportToEngineIsReportedAndTheSlotStillFilled) {
    Host h;
    h.remove_builtin("Plug_ExportToEngine");
    h.init();
    // This host's Sys_Error returns, so the export goes on after the report and fills its slot.
    EXPECT_EQ(h.errors(), std::vector<std::string>{"Builtin Plug_ExportToEngine is not valid\n"});
    ExportEntry *exports = need<decltype(&::exports[0])>(h, "exports");
    EXPECT_STREQ(exports[1].name, "UpdateVideo");
    EXPECT_EQ(h.vm_main(1, {1, 2}), 1);
}

TEST(Entry, EachHostHasItsOwnCopyOfTheLibrary) {
    Host a;
    a.init();
    Host b;
    b.init();
    EXPECT_EQ(b.exported_to_engine(),
              (std::vector<std::pair<std::string, int32_t>>{{"UpdateVideo", 1}}));
    // Two hosts sharing one loaded library would see each other's exports and handles; different
    // addresses show that each has its own data.
    EXPECT_NE(a.internal("exports"), b.internal("exports"));
    // Calls go to the host that entered the plugin last.
    a.clear_calls();
    b.clear_calls();
    // b was initialised last, so this entry makes a the current host again. BadBuiltin below is
    // called directly, not through vm_main, and its report must therefore reach a.
    EXPECT_EQ(a.vm_main(1, {5, 6}), 1);
    EXPECT_EQ(INTERNAL(a, pvid)->first, 5);
    EXPECT_EQ(INTERNAL(b, pvid)->first, 0);
    INTERNAL(a, BadBuiltin)();
    EXPECT_EQ(a.errors().size(), 1u);
    EXPECT_TRUE(b.calls().empty());
}

// ---- wrappers ----

TEST(Wrappers, MissingBuiltinIsReportedOnlyWhenCalled) {
    Host h;
    h.remove_builtin("Draw_Line");
    h.init();
    EXPECT_TRUE(h.errors().empty());
    auto draw_line = INTERNAL(h, pDraw_Line);
    ASSERT_NE(draw_line, nullptr);
    size_t before = h.calls().size();
    // Two calls reach the host: the error report, then the call itself with handle 0. Removing the
    // builtin before init is what left the handle at 0.
    draw_line(1, 2, 3, 4);
    std::vector<test_host::Call> calls = since(h, before);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, "Sys_Error");
    EXPECT_EQ(calls[0].text, "Builtin Draw_Line is not valid\n");
    // Sys_Error returned here, so the call goes on with the handle as it reads.
    EXPECT_EQ(calls[1].handle, 0);
}

TEST(Wrappers, BuiltinsNeverLookedUpAlwaysReport) {
    Host h;
    h.init();
    auto native_path = INTERNAL(h, pFS_NativePath);
    auto tokenize = INTERNAL(h, pCmd_TokenizeString);
    auto model_funcs = INTERNAL(h, pMod_GetPluginModelFuncs);
    ASSERT_TRUE(native_path && tokenize && model_funcs);
    char buf[8];
    // Wrappers take pointers as integer words, hence the casts.
    native_path((intptr_t) "x", 0, (intptr_t)buf, sizeof buf);
    tokenize((intptr_t) "a b");
    model_funcs(1);
    // One report for each call, in the order of the calls.
    EXPECT_EQ(h.errors(),
              (std::vector<std::string>{"Builtin FS_NativePath is not valid\n",
                                        "Builtin Cmd_TokenizeString is not valid\n",
                                        "Builtin Mod_GetPluginModelFuncs is not valid\n"}));
}

TEST(Wrappers, ArgumentsTravelInOrderAsSlots) {
    Host h;
    h.init();
    auto set_float = INTERNAL(h, pCvar_SetFloat);
    auto argv = INTERNAL(h, pCmd_Argv);
    auto image = INTERNAL(h, pDraw_Image);
    ASSERT_TRUE(set_float && argv && image);
    size_t before = h.calls().size();
    set_float((intptr_t) "sensitivity", 1.5f);
    char buf[4];
    argv(-2, (intptr_t)buf, 4);
    image(0.5f, -0.0f, 3.25f, -7.0f, 1e10f, std::numeric_limits<float>::infinity(), 0.1f, 2.0f,
          -123456);
    std::vector<test_host::Call> calls = since(h, before);
    ASSERT_EQ(calls.size(), 3u);

    EXPECT_EQ(calls[0].name, "Cvar_SetFloat");
    EXPECT_EQ(calls[0].text, "sensitivity");
    // 1.5f travels as its bit pattern, 0x3fc00000, and is not converted to the integer 1.
    EXPECT_EQ(low(calls[0].args[1]), 0x3fc00000u);

    EXPECT_EQ(calls[1].name, "Cmd_Argv");
    // -2 as a 32-bit pattern.
    EXPECT_EQ(low(calls[1].args[0]), 0xfffffffeu);
    EXPECT_EQ(calls[1].args[1], (uint64_t)(uintptr_t)buf);
    EXPECT_EQ(low(calls[1].args[2]), 4u);

    EXPECT_EQ(calls[2].name, "Draw_Image");
    // Fatal, because the checks below index all nine slots.
    ASSERT_EQ(calls[2].args.size(), 9u);
    const float f[] = {0.5f, -0.0f, 3.25f, -7.0f, 1e10f, std::numeric_limits<float>::infinity(),
                       0.1f, 2.0f};
    // Compared as bits, so the sign of -0.0f in slot 1 has to survive too.
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(low(calls[2].args[(size_t)i]), bits(f[i])) << "slot " << i;
    EXPECT_EQ((int32_t)low(calls[2].args[8]), -123456);
}

TEST(Wrappers, ResultsComeBackWholeOrAsTheLowFloat) {
    Host h;
    h.init();
    auto millis = INTERNAL(h, pSys_Milliseconds);
    auto get_float = INTERNAL(h, pCvar_GetFloat);
    auto width = INTERNAL(h, pDraw_StringWidth);
    ASSERT_TRUE(millis && get_float && width);
    // Has bits set in both halves, so a result cut to 32 bits or widened from them would differ.
    h.set_result("Sys_Milliseconds", (int64_t)0xfedcba9876543210ull);
    EXPECT_EQ(millis(), (intptr_t)0xfedcba9876543210ull);
    // The upper half of a float result is not looked at.
    h.set_result("Cvar_GetFloat", (int64_t)0xdeadbeef40490fdbull);
    float got = get_float((intptr_t) "pi");
    // 0x40490fdb is the float nearest to pi. Comparing the bits shows that the low half was taken
    // over as it is and not converted from an integer.
    EXPECT_EQ(bits(got), 0x40490fdbu);
    // The low half 0xffc00000 is a quiet NaN, which must come through as one.
    h.set_result("Draw_StringWidth", (int64_t)0x00000001ffc00000ull);
    EXPECT_TRUE(std::isnan(width(1, 2, (intptr_t) "x")));
}

TEST(Wrappers, WithoutSysErrorNothingIsCalled) {
    Host h;
    h.remove_builtin("Sys_Error");
    h.remove_builtin("Draw_Line");
    h.remove_builtin("Con_Print");
    h.init();
    auto draw_line = INTERNAL(h, pDraw_Line);
    auto sys_error = INTERNAL(h, pSys_Error);
    auto con_printf = INTERNAL(h, Con_Printf);
    auto get_float = INTERNAL(h, pCvar_GetFloat);
    ASSERT_TRUE(draw_line && sys_error && con_printf && get_float);
    h.clear_calls();
    // With no Sys_Error to report to, the wrapper returns 0 at once. It does not go on to the call
    // with handle 0, as it does when Sys_Error exists and returns.
    EXPECT_EQ(draw_line(1, 2, 3, 4), 0);
    EXPECT_EQ(sys_error((intptr_t) "fatal"), 0);
    // Con_Print is missing as well, so the text is dropped without a report.
    con_printf("hello %d\n", 1);
    EXPECT_TRUE(h.calls().empty());
    // Present builtins still work.
    h.set_developer(2.5f);
    EXPECT_EQ(get_float((intptr_t) "developer"), 2.5f);
}

TEST(Wrappers, BadBuiltinReports) {
    Host h;
    h.init();
    auto bad = INTERNAL(h, BadBuiltin);
    ASSERT_NE(bad, nullptr);
    // This report names no builtin, unlike those of the wrappers.
    bad();
    EXPECT_EQ(h.errors(), std::vector<std::string>{"Plugin tried calling a missing builtin\n"});
}

// ---- console and error output ----

TEST(Console, DeveloperDecidesOnEveryCall) {
    struct Case {
        const char *label;
        float developer;
        bool printed;
    };
    // The rule is a comparison with zero, not a test for positive values: -0.0 equals zero and
    // stays silent, while -1 prints, and so does NaN, which equals nothing.
    const Case cases[] = {
        {"zero", 0.0f, false},     {"minus zero", -0.0f, false},
        {"one", 1.0f, true},       {"NaN", std::numeric_limits<float>::quiet_NaN(), true},
        {"negative", -1.0f, true},
    };
    // One host serves all the cases, so a value remembered from an earlier call would fail the
    // next row.
    Host h;
    h.init();
    auto dprintf = INTERNAL(h, Con_DPrintf);
    ASSERT_NE(dprintf, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        h.set_developer(c.developer);
        h.clear_calls();
        dprintf("dev %d %s\n", 42, "x");
        // Fatal, because the first call is read right after. The variable is asked for even when
        // nothing gets printed.
        ASSERT_GE(h.calls().size(), 1u);
        EXPECT_EQ(h.calls()[0].name, "Cvar_GetFloat");
        EXPECT_EQ(h.calls()[0].text, "developer");
        if (c.printed) {
            ASSERT_EQ(h.calls().size(), 2u);
            EXPECT_EQ(h.calls()[1].name, "Con_Print");
            EXPECT_EQ(h.calls()[1].text, "dev 42 x\n");
        } else {
            EXPECT_EQ(h.calls().size(), 1u);
        }
    }
}

TEST(Console, TextsAreCutAt1023Characters) {
    Host h;
    h.init();
    auto con_printf = INTERNAL(h, Con_Printf);
    auto dprintf = INTERNAL(h, Con_DPrintf);
    auto sys_errorf = INTERNAL(h, Sys_Errorf);
    ASSERT_TRUE(con_printf && dprintf && sys_errorf);
    std::string longer(1500, 'a');
    for (size_t i = 0; i < longer.size(); i++)
        longer[i] = (char)('a' + i % 26);
    // 1023 characters and the NUL make 1024 bytes. The text runs through the alphabet, so a cut at
    // the wrong place changes the last letter as well as the length.
    std::string exact = longer.substr(0, 1023);
    h.set_developer(1);
    h.clear_calls();
    con_printf("%s", longer.c_str());
    dprintf("%s", longer.c_str());
    sys_errorf("%s", longer.c_str());
    // A text of exactly the limit must come through whole; this is the third line expected on the
    // console.
    con_printf("%s", exact.c_str());
    EXPECT_EQ(h.console(), (std::vector<std::string>{exact, exact, exact}));
    EXPECT_EQ(h.errors(), std::vector<std::string>{exact});
    // One character more than fits, through a conversion at the end.
    h.clear_calls();
    // 1022 characters leave room for one more, so of 12 only the 1 is printed.
    con_printf("%s%d", exact.substr(0, 1022).c_str(), 12);
    EXPECT_EQ(h.console(), std::vector<std::string>{exact.substr(0, 1022) + "1"});
}

TEST(Console, FormattedTextsReachTheHost) {
    Host h;
    h.init();
    auto con_printf = INTERNAL(h, Con_Printf);
    auto sys_errorf = INTERNAL(h, Sys_Errorf);
    ASSERT_TRUE(con_printf && sys_errorf);
    h.clear_calls();
    con_printf("%s: %05d %x %.2f\n", "mpq", -42, 255u, 0.5);
    sys_errorf("fatal %c%s", 'X', "!");
    // "00-42", and 0.5 without a trailing zero, show that the plugin's own formatter made the
    // text; printf would give "-0042" and "0.50".
    EXPECT_EQ(h.console(), std::vector<std::string>{"mpq: 00-42 ff 0.5\n"});
    EXPECT_EQ(h.errors(), std::vector<std::string>{"fatal X!"});
    // A missing Con_Print is reported like its wrapper.
    Host without;
    without.remove_builtin("Con_Print");
    without.init();
    without.clear_calls();
    INTERNAL(without, Con_Printf)("lost\n");
    EXPECT_EQ(without.errors(), std::vector<std::string>{"Builtin Con_Print is not valid\n"});
}

TEST(Console, VaUsesOneBufferWithTheSystemConversions) {
    // Never initialised: va needs no builtin from the host.
    Host h;
    auto va = need<decltype(&::va)>(h, "va");
    ASSERT_NE(va, nullptr);
    char *first = va("%s-%d", "one", 1);
    EXPECT_STREQ(first, "one-1");
    char *second = va("%5.2f|%ld|%X", 3.14159, 123456789012L, 0xABu);
    // Both calls return the same buffer, so the second has overwritten the first text. A caller
    // has to use or copy a result before the next call.
    EXPECT_EQ(first, second);
    // The plugin's own formatter refuses %ld and %X and does not pad %f, so this text can only
    // come from the system's conversions.
    EXPECT_STREQ(second, " 3.14|123456789012|AB");
    std::string longer(2000, 'v');
    EXPECT_EQ(strlen(va("%s", longer.c_str())), 1023u);
}

// ---- the host's memory stream ----

TEST(MemStream, ReadsSeeksAndFailures) {
    // Each byte equals its position, so the value read tells where the read took place.
    std::vector<uint8_t> bytes(10);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = (uint8_t)i;
    test_host::MemStream m(bytes);
    test_host::HostStream *s = m.stream();
    uint8_t buf[16] = {};
    EXPECT_EQ(s->getlen(s), 10u);
    EXPECT_EQ(s->readbytes(s, buf, 4), 4);
    EXPECT_EQ(buf[3], 3);
    EXPECT_EQ(s->tell(s), 4u);
    // Caps what a single read returns, so a caller that asks for 4 gets 2 and has to cope; -1
    // below lifts the cap.
    m.max_read = 2; // short reads
    EXPECT_EQ(s->readbytes(s, buf, 4), 2);
    EXPECT_EQ(buf[0], 4);
    m.max_read = -1;
    EXPECT_EQ(s->seek(s, 10), 1);
    EXPECT_EQ(s->readbytes(s, buf, 4), 0); // at the end
    EXPECT_EQ(s->seek(s, 11), 0);          // beyond it: refused, yet moved
    EXPECT_EQ(s->tell(s), 11u);
    EXPECT_EQ(s->readbytes(s, buf, 4), 0);
    // Reads stop short of position 6 and fail once they start there. From 2 that gives four bytes,
    // and the next read returns -1 without moving.
    m.cut_at = 6;
    EXPECT_EQ(s->seek(s, 2), 1);
    EXPECT_EQ(s->readbytes(s, buf, 4), 4); // bytes 2..5, before the failing position
    EXPECT_EQ(s->readbytes(s, buf, 1), -1);
    EXPECT_EQ(s->tell(s), 6u);
    EXPECT_EQ(s->close(s), 1);
    // Counts every read call, including the two that returned 0 and the failed one.
    EXPECT_EQ(m.reads, 6);
    // Only delivered bytes count: 4 + 2 + 4.
    EXPECT_EQ(m.bytes_read, 10u);
    // The refused seek to 11 is counted as well.
    EXPECT_EQ(m.seeks, 3);
    EXPECT_EQ(m.closes, 1);
    // The stream is read-only: a write takes no bytes.
    EXPECT_EQ(s->writebytes(s, buf, 1), 0);
}

// Regions far past the data, holes of zeros between them, and a length of
// its own; a read crossing from one into the next gets both.
TEST(MemStream, SparseRegionsAndHoles) {
    test_host::MemStream m({1, 2, 3});
    // The low 32 bits of this position are zero, so a position cut to 32 bits would land on the
    // first data bytes instead.
    const uint64_t far = 5ull << 32;
    m.regions[10] = {4, 5};
    m.regions[far] = {6, 7, 8};
    // Begins right where the region before it ends, so the second read has to cross from one into
    // the other without a hole.
    m.regions[far + 3] = {9};
    // Two bytes past the last region, so the stream ends in a hole rather than in data.
    m.length = far + 6;
    test_host::HostStream *s = m.stream();
    EXPECT_EQ(s->getlen(s), far + 6);
    uint8_t buf[16];
    // Prefilled with a nonzero byte, so that the zeros of a hole must really be written and not
    // merely skipped.
    memset(buf, 0xAA, sizeof buf);
    // Positions 0 to 13: three data bytes, seven zeros up to position 10, then 4 and 5, then two
    // zeros of the long hole.
    EXPECT_EQ(s->readbytes(s, buf, 14), 14);
    const uint8_t low[14] = {1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 4, 5, 0, 0};
    EXPECT_EQ(0, memcmp(buf, low, 14));
    EXPECT_EQ(s->seek(s, far - 2), 1);
    // From far - 2 to the end at far + 6 there are 8 bytes, so half of the request is met.
    EXPECT_EQ(s->readbytes(s, buf, 16), 8); // up to the length
    const uint8_t high[8] = {0, 0, 6, 7, 8, 9, 0, 0};
    EXPECT_EQ(0, memcmp(buf, high, 8));
    // One position beyond the length. Seeking to the length itself is allowed, as the test above
    // shows with 10 of 10.
    EXPECT_EQ(s->seek(s, far + 7), 0);
}

} // namespace
