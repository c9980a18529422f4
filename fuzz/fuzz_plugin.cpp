// SPDX-License-Identifier: Zlib
// libFuzzer target: the plugin's boundary with the host, and the text
// utilities every message of the plugin goes through.
//
// The input is a list of operations, each chosen by one byte and taking its
// operands from the bytes after it:
// - bind: a host that gives or withholds each builtin by name and answers
//   the registrations as the input says calls vmMain slot 0, with the true
//   handle of Plug_GetEngineFunction or 0;
// - vmMain with any slot number and argument words;
// - a builtin wrapper called directly, with argument values from the input;
// - the formatter, with a format string from the input and the arguments the
//   harness reads the format for (the input never picks a vararg type the
//   harness does not pass), into a buffer of a size from the input;
// - the console and error output that formats through it, and va;
// - info-string lookup, bounded copy and bounded append.
// The plugin's state lives in globals (the handles, the export table); every
// input starts from the state a freshly loaded library has.
//
// What is checked, besides that nothing reads or writes past a buffer:
// - the plugin calls the gate only with handles the host gave, and with
//   handle 0 only directly after reporting that builtin through Sys_Error;
//   it looks the builtins up in the list's order; it announces each export
//   in the first free slot and refuses a seventeenth through Sys_Error; its
//   opener counts as registered exactly when both registrations were
//   accepted (a nonzero low half of the host's answer);
// - a wrapper passes its handle and arguments in the documented slots and
//   gives back the host's answer;
// - the formatter's text is the documented text of each conversion (the
//   system snprintf's for d, i, x and s where they agree, with the fill
//   before the sign, the width of s as a limit, p as the low half in hex),
//   cut output is the uncut output's prefix and always terminated, and the
//   result counts the conversions that fitted whole;
// - an info lookup yields the value of the first key that matches;
//   bounded copy and append truncate and terminate as documented.
// The formatter is fuzzed with formats made at run time.
#define PLUG_RUNTIME_FORMATS
#include "plugin/plugin.h"
#include "plugin/text.h"
#include "tests/support/builtin_list.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using test_support::listed_builtins;

constexpr int kBuiltins = (int)(sizeof(listed_builtins) / sizeof(listed_builtins[0]));
constexpr intptr_t kHandleBase = 0x7000;

[[noreturn]] void fail(const char *rule, const std::string &detail = std::string()) {
    fprintf(stderr, "fuzz_plugin: %s%s%s\n", rule, detail.empty() ? "" : ": ", detail.c_str());
    abort();
}

int index_of(const char *name) {
    for (int i = 0; i < kBuiltins; i++)
        if (strcmp(listed_builtins[i].name, name) == 0) return i;
    fail("no such builtin in the list", name);
}

const int kGetEngineFunction = index_of("Plug_GetEngineFunction");
const int kExportToEngine = index_of("Plug_ExportToEngine");
const int kExportNative = index_of("Plug_ExportNative");
const int kSysError = index_of("Sys_Error");
const int kConPrint = index_of("Con_Print");
const int kCvarGetFloat = index_of("Cvar_GetFloat");

struct Call {
    int builtin; // index into listed_builtins; -1 for handle 0
    intptr_t handle;
    intptr_t words[9];
    intptr_t answer;
    std::string text; // the first argument's text, for the builtins whose host reads one
};

// The host: which builtins it gives, what it answers, what it was asked.
struct Host {
    FuzzedDataProvider *in = nullptr;
    bool given[kBuiltins] = {};
    bool ever[kBuiltins] = {}; // given by any bind of this input: the plugin may keep old handles
    bool raw = false;          // a wrapper called directly: arguments are recorded, never read
    int raw_arity = 0;         // the number of its arguments
    std::vector<Call> calls;
    intptr_t opener = 0;
};
Host g;

intptr_t handle_of(int builtin) {
    return kHandleBase + builtin;
}

intptr_t pick_answer(const intptr_t *table, size_t n) {
    return table[g.in->ConsumeIntegralInRange<size_t>(0, n - 1)];
}

// What the host answers a call of builtin b (its text argument read unless raw).
intptr_t answer(int b, Call &c) {
    static const intptr_t kAccept[] = {
        0, 1, (intptr_t)0x100000000, -1, (intptr_t)0xFFFFFFFF00000000, 2};
    if (!g.raw) {
        if (b == kGetEngineFunction) {
            int asked = index_of(c.text.c_str());
            return g.given[asked] ? handle_of(asked) : 0;
        }
        if (b == kExportNative) {
            if (c.text == "FS_RegisterArchiveType_mpq") g.opener = c.words[1];
            return pick_answer(kAccept, sizeof kAccept / sizeof kAccept[0]);
        }
        if (b == kCvarGetFloat) {
            static const float kValues[] = {0.0f, -0.0f, 1.0f, NAN, -2.5f};
            float v = kValues[g.in->ConsumeIntegralInRange<size_t>(0, 4)];
            return (intptr_t)std::bit_cast<uint32_t>(v);
        }
        if (b == kSysError || b == kConPrint) return 0;
    }
    return g.in->ConsumeIntegral<intptr_t>();
}

bool reads_text(int b) {
    return b == kGetEngineFunction || b == kExportToEngine || b == kExportNative ||
           b == kSysError || b == kConPrint || b == kCvarGetFloat;
}

// The number of argument words of the builtin behind handle 0: the one the
// plugin reported missing in the call before.
int reported_builtin() {
    const char prefix[] = "Builtin ", suffix[] = " is not valid\n";
    if (g.calls.empty() || g.calls.back().builtin != kSysError)
        fail("handle 0 called without a report of the missing builtin");
    const std::string &t = g.calls.back().text;
    if (t.rfind(prefix, 0) != 0 || t.size() < sizeof prefix + sizeof suffix - 2 ||
        t.compare(t.size() - (sizeof suffix - 1), std::string::npos, suffix) != 0)
        fail("handle 0 called after another message", t);
    return index_of(
        t.substr(sizeof prefix - 1, t.size() - sizeof prefix - sizeof suffix + 2).c_str());
}

intptr_t gate(intptr_t handle, ...) {
    Call c{};
    c.handle = handle;
    int arity;
    if (handle == 0) {
        c.builtin = -1;
        arity = g.raw ? g.raw_arity : listed_builtins[reported_builtin()].arity;
    } else {
        if (handle < kHandleBase || handle >= kHandleBase + kBuiltins ||
            !g.ever[handle - kHandleBase])
            fail("called through a handle the host never gave", std::to_string((long)handle));
        c.builtin = (int)(handle - kHandleBase);
        arity = listed_builtins[c.builtin].arity;
    }
    va_list ap;
    va_start(ap, handle);
    for (int i = 0; i < arity; i++)
        c.words[i] = va_arg(ap, intptr_t);
    va_end(ap);
    // Handle 0 stands for the builtin just reported; the host answers it with 0.
    if (handle == 0) {
        c.answer = 0;
    } else {
        if (!g.raw && reads_text(c.builtin)) c.text = (const char *)c.words[0];
        c.answer = answer(c.builtin, c);
    }
    g.calls.push_back(c);
    return c.answer;
}

// The word a wrapper passes for an argument, or gives back for a result.
template <class T> intptr_t slot_of(T v) {
    if constexpr (std::is_same_v<T, float>)
        return (intptr_t)std::bit_cast<uint32_t>(v);
    else
        return (intptr_t)v;
}

template <class T> T arg_of(FuzzedDataProvider &in) {
    if constexpr (std::is_same_v<T, float>)
        return std::bit_cast<float>(in.ConsumeIntegral<uint32_t>());
    else
        return in.ConsumeIntegral<T>();
}

// Every builtin in the list's order: its handle, and a call of its wrapper
// with arguments from the input, which stores the words the gate must see
// for them and gives back the result as a word.
struct Wrapper {
    intptr_t *handle;
    intptr_t (*call)(FuzzedDataProvider &in, intptr_t *words, bool &float_result);
};
#define FW_A(i, k)                                                                                 \
    PLUG_KIND_##k v##i = arg_of<PLUG_KIND_##k>(in);                                                \
    words[i] = slot_of(v##i);
#define FW_ENTRY(name, args, ...)                                                                  \
    {&BUILTIN_##name, [](FuzzedDataProvider &in, intptr_t *words, bool &float_result) {            \
         (void)in, (void)words;                                                                    \
         __VA_ARGS__ auto r = p##name args;                                                        \
         float_result = std::is_same_v<decltype(r), float>;                                        \
         return slot_of(r);                                                                        \
     }},
#define PLUG_BUILTIN0(name, lk, result) FW_ENTRY(name, ())
#define PLUG_BUILTIN1(name, lk, result, k0) FW_ENTRY(name, (v0), FW_A(0, k0))
#define PLUG_BUILTIN2(name, lk, result, k0, k1) FW_ENTRY(name, (v0, v1), FW_A(0, k0) FW_A(1, k1))
#define PLUG_BUILTIN3(name, lk, result, k0, k1, k2)                                                \
    FW_ENTRY(name, (v0, v1, v2), FW_A(0, k0) FW_A(1, k1) FW_A(2, k2))
#define PLUG_BUILTIN4(name, lk, result, k0, k1, k2, k3)                                            \
    FW_ENTRY(name, (v0, v1, v2, v3), FW_A(0, k0) FW_A(1, k1) FW_A(2, k2) FW_A(3, k3))
#define PLUG_BUILTIN5(name, lk, result, k0, k1, k2, k3, k4)                                        \
    FW_ENTRY(name, (v0, v1, v2, v3, v4),                                                           \
             FW_A(0, k0) FW_A(1, k1) FW_A(2, k2) FW_A(3, k3) FW_A(4, k4))
#define PLUG_BUILTIN9(name, lk, result, k0, k1, k2, k3, k4, k5, k6, k7, k8)                        \
    FW_ENTRY(name, (v0, v1, v2, v3, v4, v5, v6, v7, v8),                                           \
             FW_A(0, k0) FW_A(1, k1) FW_A(2, k2) FW_A(3, k3) FW_A(4, k4) FW_A(5, k5) FW_A(6, k6)   \
                 FW_A(7, k7) FW_A(8, k8))
const Wrapper wrappers[] = {
#include "plugin/builtins.def"
};
#undef PLUG_BUILTIN0
#undef PLUG_BUILTIN1
#undef PLUG_BUILTIN2
#undef PLUG_BUILTIN3
#undef PLUG_BUILTIN4
#undef PLUG_BUILTIN5
#undef PLUG_BUILTIN9
#undef FW_ENTRY
#undef FW_A
static_assert(sizeof wrappers / sizeof wrappers[0] == (size_t)kBuiltins);

// A fresh library: no handles, the export table as built, the gate bound.
void reset_plugin() {
    for (const Wrapper &w : wrappers)
        *w.handle = 0;
    for (int i = 1; i < PLUG_EXPORT_SLOTS; i++)
        exports[i] = ExportEntry{};
    dllEntry(gate);
}

// ---- the host boundary ----

struct Model {
    int filled = 1; // export slots taken: "Plug_Init" is built in
};

bool low_half(intptr_t w) {
    return (uint32_t)w != 0;
}

void op_bind(FuzzedDataProvider &in, Model &m) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
        for (bool &b : g.given)
            b = true;
        break;
    case 1:
        for (bool &b : g.given)
            b = false;
        break;
    default:
        for (bool &b : g.given)
            b = in.ConsumeBool();
        break;
    }
    g.given[kGetEngineFunction] = true;
    for (int i = 0; i < kBuiltins; i++)
        g.ever[i] |= g.given[i];
    const bool true_handle = in.ConsumeIntegralInRange<int>(0, 7) != 0;
    const bool sys_error_before = BUILTIN_Sys_Error != 0;
    g.calls.clear();
    g.opener = 0;
    intptr_t r = vmMain(0, true_handle ? handle_of(kGetEngineFunction) : 0,
                        in.ConsumeIntegral<intptr_t>(), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);

    // The lookups, in list order: all of them through the true handle; with
    // handle 0 a prefix, each reported first (once Sys_Error is lost, the
    // rest are skipped silently).
    std::vector<const char *> asked;
    for (size_t i = 0; i < g.calls.size(); i++) {
        const Call &c = g.calls[i];
        if (c.builtin == kGetEngineFunction ||
            (c.builtin == -1 &&
             g.calls[i - 1].text == "Builtin Plug_GetEngineFunction is not valid\n"))
            asked.push_back((const char *)c.words[0]);
    }
    size_t expect = 0;
    for (const char *name : asked) {
        while (expect < (size_t)kBuiltins && !listed_builtins[expect].lookup)
            expect++;
        if (expect == (size_t)kBuiltins || strcmp(name, listed_builtins[expect].name) != 0)
            fail("builtins looked up out of the list's order", name);
        expect++;
    }
    if (true_handle && asked.size() != test_support::lookup_count())
        fail("not every builtin was looked up");
    if (!true_handle && !sys_error_before && !asked.empty())
        fail("looked up through handle 0 without a Sys_Error to report it");
    // Every handle is now what the host answered for its name.
    for (int b = 0; b < kBuiltins; b++)
        if (listed_builtins[b].lookup && true_handle &&
            *wrappers[b].handle != (g.given[b] ? handle_of(b) : 0))
            fail("a handle differs from the host's answer", listed_builtins[b].name);

    // "UpdateVideo" in the first free slot, announced when the host has the
    // builtin; a full table is refused through Sys_Error.
    bool announced = false, refused = false;
    for (const Call &c : g.calls) {
        if (c.builtin == kExportToEngine) {
            if (c.text != "UpdateVideo" || c.words[1] != m.filled)
                fail("export announced in the wrong slot", c.text);
            announced = true;
        }
        if (c.builtin == kSysError && c.text == "Plugin exports too many functions") refused = true;
    }
    if (m.filled == PLUG_EXPORT_SLOTS) {
        if (announced) fail("an export announced past the full table");
        if (BUILTIN_Sys_Error && !refused) fail("a full export table not reported");
    } else {
        if (refused) fail("an export refused with free slots");
        if (BUILTIN_Plug_ExportToEngine && !announced) fail("export not announced");
        m.filled++;
    }

    // The registrations, in order; registered only when both were accepted.
    static const char *const kNames[] = {"UnsafeClose", "FS_RegisterArchiveType_mpq",
                                         "FS_RegisterArchiveType_MPQ"};
    std::vector<const Call *> natives;
    for (size_t i = 0; i < g.calls.size(); i++) {
        const Call &c = g.calls[i];
        if (c.builtin == kExportNative) natives.push_back(&c);
        // A call through handle 0 of the reported Plug_ExportNative is one too.
        if (c.builtin == -1 && i > 0 &&
            g.calls[i - 1].text == "Builtin Plug_ExportNative is not valid\n")
            natives.push_back(&c);
    }
    if (natives.size() > 3) fail("more registrations than three");
    for (size_t i = 0; i < natives.size(); i++) {
        const Call &c = *natives[i];
        if (c.builtin == kExportNative && c.text != kNames[i])
            fail("registration out of order", c.text);
        if (i == 0 && c.words[1] != 0) fail("UnsafeClose registered with a function");
        if (i > 0 && c.words[1] == 0) fail("opener registered as null");
    }
    const bool accepted =
        natives.size() == 3 && low_half(natives[1]->answer) && low_half(natives[2]->answer);
    if (natives.size() == 3 && !low_half(natives[1]->answer))
        fail("second registration asked after the first was refused");
    if (r != (accepted ? 1 : 0)) fail("Plug_Init's result disagrees with the registrations");
}

void op_vmmain(FuzzedDataProvider &in, const Model &m) {
    intptr_t slot = in.ConsumeBool() ? in.ConsumeIntegralInRange<intptr_t>(1, PLUG_EXPORT_SLOTS)
                                     : in.ConsumeIntegral<intptr_t>();
    if (slot == 0) slot = 1;
    intptr_t a[PLUG_ARG_WORDS];
    for (intptr_t &w : a)
        w = in.ConsumeIntegral<intptr_t>();
    g.calls.clear();
    pvid = PlugVideo{~(int32_t)a[0], ~(int32_t)a[1]};
    intptr_t r =
        vmMain(slot, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11]);
    if (!g.calls.empty()) fail("vmMain outside slot 0 called the host");
    if (slot > 0 && slot < m.filled) { // every slot after 0 is "UpdateVideo"
        if (r != 1 || pvid.first != (int32_t)a[0] || pvid.second != (int32_t)a[1])
            fail("UpdateVideo did not take its two words");
    } else if (r != 0) {
        fail("a free or outside slot answered", std::to_string((long)slot));
    }
}

void op_wrapper(FuzzedDataProvider &in) {
    const int b = in.ConsumeIntegralInRange<int>(0, kBuiltins - 1);
    intptr_t expect_words[9] = {};
    bool float_result = false;
    const intptr_t handle = *wrappers[b].handle;
    const int arity = listed_builtins[b].arity;
    g.calls.clear();
    g.raw = true;
    g.raw_arity = arity;
    const intptr_t result_word = wrappers[b].call(in, expect_words, float_result);
    g.raw = false;
    const char *name = listed_builtins[b].name;
    // The call itself: through the handle, or, missing, after a report.
    const Call *call = nullptr;
    if (handle != 0) {
        if (g.calls.size() != 1 || g.calls[0].handle != handle)
            fail("a wrapper did not call its handle once", name);
        call = &g.calls[0];
    } else if (BUILTIN_Sys_Error != 0) {
        std::string report = std::string("Builtin ") + name + " is not valid\n";
        if (g.calls.size() != 2 || g.calls[0].builtin != kSysError ||
            strcmp((const char *)g.calls[0].words[0], report.c_str()) != 0 ||
            g.calls[1].handle != 0)
            fail("a missing builtin not reported before its call", name);
        call = &g.calls[1];
    } else if (!g.calls.empty()) {
        fail("a missing builtin called without Sys_Error", name);
    }
    if (call == nullptr) {
        if (result_word != 0) fail("a missing builtin yielded something", name);
        return;
    }
    for (int i = 0; i < arity; i++)
        if (call->words[i] != expect_words[i])
            fail("an argument in the wrong slot form",
                 name + std::string(" #") + std::to_string(i));
    intptr_t want = float_result ? (intptr_t)(uint32_t)call->answer : call->answer;
    if (result_word != want) fail("a wrapper changed the host's answer", name);
}

void op_bad_builtin() {
    g.calls.clear();
    BadBuiltin();
    const bool reported = g.calls.size() == 1 && g.calls[0].builtin == kSysError &&
                          g.calls[0].text == "Plugin tried calling a missing builtin\n";
    if (BUILTIN_Sys_Error ? !reported : !g.calls.empty()) fail("BadBuiltin's report");
}

// ---- the formatter ----

enum Kind { K_INT, K_UINT, K_PTR, K_STR, K_DBL };
struct Arg {
    Kind kind;
    int i = 0;
    unsigned u = 0;
    void *p = nullptr;
    const char *s = nullptr;
    double d = 0;
};

// One conversion of the format (a % and what follows it), as the formatter reads it.
struct Spec {
    size_t start, end; // in the format; end is past the conversion character
    char conv;         // 0: the format ended inside the conversion
    bool plus = false, zero = false;
    int64_t width = 0, precision = -1;
};

bool consumes(char c) {
    return strchr("cdiuxpsf", c) != nullptr && c != '\0';
}

int64_t add_digit(int64_t v, char c) {
    return v > (INT64_MAX - 9) / 10 ? v : v * 10 + (c - '0');
}

// The conversions of `format`; literal text lies between them.
std::vector<Spec> parse(const std::string &format) {
    std::vector<Spec> specs;
    size_t i = 0;
    while (i < format.size()) {
        if (format[i] != '%') {
            i++;
            continue;
        }
        Spec s{i, 0, 0};
        i++;
        for (;;) {
            if (i == format.size()) {
                s.end = i;
                break;
            }
            char c = format[i++];
            if (c == '+')
                s.plus = true;
            else if (c == '-') {
            } else if (c == '0' && s.width == 0)
                s.zero = true;
            else if (c >= '0' && c <= '9')
                s.width = add_digit(s.width, c);
            else if (c == '.') {
                s.precision = 0;
                while (i < format.size() && format[i] >= '0' && format[i] <= '9')
                    s.precision = add_digit(s.precision, format[i++]);
            } else {
                s.conv = c;
                s.end = i;
                break;
            }
        }
        specs.push_back(s);
    }
    return specs;
}

constexpr size_t kBig = 8192; // the buffer of the uncut runs

// Fill in front up to the width, then the text.
std::string filled(const std::string &text, int64_t width, bool zero) {
    std::string out;
    if (width > (int64_t)text.size())
        out.assign((size_t)std::min<int64_t>(width - (int64_t)text.size(), kBig), zero ? '0' : ' ');
    return out + text;
}

// The documented text of the whole format, up to the first `f` (whose digits
// are not modelled); `complete` says whether it got to the end.
std::string expected_text(const std::string &format, const std::vector<Spec> &specs,
                          const std::vector<Arg> &args, bool &complete) {
    std::string out;
    size_t at = 0, next = 0;
    complete = true;
    char buf[64];
    for (const Spec &s : specs) {
        out.append(format, at, s.start - at);
        at = s.end;
        if (s.conv == 0) {
            out += "ERROR IN FORMAT";
            return out;
        }
        const Arg *a = consumes(s.conv) ? &args[next++] : nullptr;
        switch (s.conv) {
        case '%':
            out += '%';
            break;
        case 'c':
            out += (char)(a->i & 0xff);
            break;
        case 'd':
        case 'i':
        case 'u':
            snprintf(buf, sizeof buf, s.plus ? "%+d" : "%d", a->i);
            out += filled(buf, s.width, s.zero);
            break;
        case 'x':
            snprintf(buf, sizeof buf, "%x", a->u);
            out += filled(buf, s.width, s.zero);
            break;
        case 'p':
            snprintf(buf, sizeof buf, "%x", (unsigned)(uintptr_t)a->p);
            out += filled(buf, s.width, s.zero);
            break;
        case 's': {
            const char *t = a->s ? a->s : "(null)";
            out += s.width > 0 ? std::string(t, strnlen(t, (size_t)s.width)) : std::string(t);
            break;
        }
        case 'f':
            complete = false;
            return out;
        default:
            out += "ERROR IN FORMAT";
            break;
        }
    }
    out.append(format, at, std::string::npos);
    return out;
}

// Calls f(args...) with the arguments typed as the format asks; at most four.
template <int Depth, class F, class... A> int call_typed(F &f, const Arg *args, size_t n, A... a) {
    if constexpr (Depth == 0) {
        return f(a...);
    } else {
        if (n == 0) return f(a...);
        switch (args->kind) {
        case K_INT:
            return call_typed<Depth - 1>(f, args + 1, n - 1, a..., args->i);
        case K_UINT:
            return call_typed<Depth - 1>(f, args + 1, n - 1, a..., args->u);
        case K_PTR:
            return call_typed<Depth - 1>(f, args + 1, n - 1, a..., args->p);
        case K_STR:
            return call_typed<Depth - 1>(f, args + 1, n - 1, a..., args->s);
        default:
            return call_typed<Depth - 1>(f, args + 1, n - 1, a..., args->d);
        }
    }
}
constexpr size_t kMaxArgs = 4;

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-security"
#pragma clang diagnostic ignored "-Wformat-nonliteral"

// Formats into a buffer of exactly `size` bytes (one byte when 0) and returns
// the text, checking nothing was written past the terminator.
std::string format_into(size_t size, const std::string &format, const std::vector<Arg> &args,
                        int &count) {
    std::vector<char> buf(size ? size : 1, (char)0xA5);
    auto f = [&](auto... a) { return Vex_snprintf(buf.data(), size, format.c_str(), a..., 0); };
    count = call_typed<kMaxArgs>(f, args.data(), args.size());
    if (size == 0) {
        if (count != 0 || buf[0] != (char)0xA5) fail("the formatter wrote into no room");
        return std::string();
    }
    size_t len = strnlen(buf.data(), size);
    if (len == size) fail("the formatter left its text unterminated");
    for (size_t i = len + 1; i < size; i++)
        if (buf[i] != (char)0xA5) fail("the formatter wrote past its terminator");
    return std::string(buf.data(), len);
}

// The format (cut after its fourth conversion that takes an argument) and the
// arguments the harness passes for it.
void read_format(FuzzedDataProvider &in, std::string &format, std::vector<Spec> &specs,
                 std::vector<Arg> &args, std::vector<std::string> &texts) {
    format = in.ConsumeRandomLengthString(200);
    format.resize(strlen(format.c_str()));
    specs = parse(format);
    size_t n = 0;
    for (size_t k = 0; k < specs.size(); k++) {
        if (!consumes(specs[k].conv)) continue;
        if (n == kMaxArgs) {
            format.resize(specs[k].start);
            specs.resize(k);
            break;
        }
        n++;
    }
    texts.reserve(n);
    for (const Spec &s : specs) {
        if (!consumes(s.conv)) continue;
        Arg a{K_INT};
        switch (s.conv) {
        case 'c':
            a.i = in.ConsumeIntegral<int>();
            if ((a.i & 0xff) == 0) a.i |= 'A'; // a zero byte would end the text early
            break;
        case 'd':
        case 'i':
        case 'u':
            a.i = in.ConsumeBool() ? in.ConsumeIntegral<int>() : in.ConsumeIntegralInRange(-99, 99);
            break;
        case 'x':
            a.kind = K_UINT;
            a.u = in.ConsumeIntegral<unsigned>();
            break;
        case 'p':
            a.kind = K_PTR;
            a.p = (void *)in.ConsumeIntegral<uintptr_t>(); // printed, never followed
            break;
        case 's':
            a.kind = K_STR;
            if (in.ConsumeIntegralInRange(0, 15) != 0) {
                texts.push_back(in.ConsumeRandomLengthString(64));
                texts.back().resize(strlen(texts.back().c_str()));
                a.s = texts.back().c_str();
            }
            break;
        default:
            a.kind = K_DBL;
            switch (in.ConsumeIntegralInRange(0, 3)) {
            case 0:
                a.d = std::bit_cast<float>(in.ConsumeIntegral<uint32_t>());
                break;
            case 1:
                a.d = in.ConsumeIntegralInRange(-100000, 100000) / 64.0;
                break;
            default:
                a.d = in.ConsumeFloatingPoint<double>();
                break;
            }
            break;
        }
        args.push_back(a);
    }
}

void op_format(FuzzedDataProvider &in) {
    std::string format;
    std::vector<Spec> specs;
    std::vector<Arg> args;
    std::vector<std::string> texts;
    read_format(in, format, specs, args, texts);
    const size_t size = in.ConsumeBool() ? in.ConsumeIntegralInRange<size_t>(0, 300)
                                         : in.ConsumeIntegralInRange<size_t>(0, 16);

    int full_count;
    std::string full = format_into(kBig, format, args, full_count);
    bool complete;
    std::string want = expected_text(format, specs, args, complete);
    if (want.size() > kBig - 1) want.resize(kBig - 1);
    if (complete ? full != want : full.compare(0, want.size(), want) != 0)
        fail("the formatter's text differs", format);

    int count;
    std::string cut = format_into(size, format, args, count);
    if (size > 0 && cut != full.substr(0, std::min(full.size(), size - 1)))
        fail("cut text is not the uncut text's prefix", format);
    if (full.size() == kBig - 1) return; // the uncut run was cut too
    if ((size_t)full_count != args.size())
        fail("the result does not count every conversion", format);
    if (size == 0) return;
    // A conversion counts when it ends within the room: the uncut length of
    // the format up to its end.
    int fitted = 0;
    for (const Spec &s : specs) {
        if (!consumes(s.conv)) continue;
        int ignored;
        if (format_into(kBig, format.substr(0, s.end), args, ignored).size() <= size - 1) fitted++;
    }
    if (count != fitted) fail("the result does not count the conversions that fitted", format);
}

// The console and error output: the text the formatter makes in 1024 bytes.
void op_console(FuzzedDataProvider &in) {
    std::string format;
    std::vector<Spec> specs;
    std::vector<Arg> args;
    std::vector<std::string> texts;
    read_format(in, format, specs, args, texts);
    int ignored;
    const std::string want = format_into(1024, format, args, ignored);
    const int which = in.ConsumeIntegralInRange(0, 3);
    g.calls.clear();
    if (which == 3) {
        // va is the system formatter: given only what it defines.
        int n = in.ConsumeIntegral<int>();
        std::string t = texts.empty() ? std::string("x") : texts[0];
        char expect[1024];
        snprintf(expect, sizeof expect, "%s|%d|%x", t.c_str(), n, (unsigned)n);
        if (strcmp(va("%s|%d|%x", t.c_str(), n, (unsigned)n), expect) != 0)
            fail("va's text differs");
        if (!g.calls.empty()) fail("va called the host");
        return;
    }
    auto f = [&](auto... a) {
        if (which == 0)
            Con_Printf(format.c_str(), a..., 0);
        else if (which == 1)
            Con_DPrintf(format.c_str(), a..., 0);
        else
            Sys_Errorf(format.c_str(), a..., 0);
        return 0;
    };
    call_typed<kMaxArgs>(f, args.data(), args.size());
    size_t at = 0;
    if (which == 1) {
        // "developer" is asked first; zero of either sign keeps the message back.
        if (BUILTIN_Cvar_GetFloat) {
            if (g.calls.empty() || g.calls[0].builtin != kCvarGetFloat ||
                g.calls[0].text != "developer")
                fail("Con_DPrintf did not ask for \"developer\"");
            float v = std::bit_cast<float>((uint32_t)g.calls[0].answer);
            at = 1;
            if (v == 0.0f) {
                if (g.calls.size() != 1) fail("Con_DPrintf printed with developer off");
                return;
            }
        } else {
            return; // the answer of a missing builtin is 0: off
        }
    }
    const int target = which == 2 ? kSysError : kConPrint;
    if (!(which == 2 ? BUILTIN_Sys_Error : BUILTIN_Con_Print)) return;
    if (g.calls.size() != at + 1 || g.calls[at].builtin != target || g.calls[at].text != want)
        fail("console text differs from the formatter's", format);
}

#pragma clang diagnostic pop

// ---- info strings, bounded copy and append ----

// The raw pieces of an info string after its first backslash.
std::vector<std::string> pieces(const std::string &info) {
    std::vector<std::string> out(1);
    for (size_t i = 1; i < info.size(); i++) {
        if (info[i] == '\\' && i + 1 < info.size() && info[i + 1] == '\\') {
            out.back() += "\\\\";
            i++;
        } else if (info[i] == '\\') {
            out.emplace_back();
        } else {
            out.back() += info[i];
        }
    }
    return out;
}

void op_info(FuzzedDataProvider &in) {
    std::string info = in.ConsumeRandomLengthString(200);
    info.resize(strlen(info.c_str()));
    std::string key = in.ConsumeRandomLengthString(16);
    key.resize(strlen(key.c_str()));
    if (in.ConsumeBool() && !info.empty()) { // a key the string holds
        std::vector<std::string> p = pieces(info);
        key = p[in.ConsumeIntegralInRange<size_t>(0, p.size() - 1)];
    }
    const size_t outsize = in.ConsumeIntegralInRange<size_t>(0, 80);
    std::string want;
    if (!info.empty() && info[0] == '\\') {
        std::vector<std::string> p = pieces(info);
        for (size_t k = 0; k < p.size(); k += 2) {
            if (p[k] != key) continue;
            const std::string value = k + 1 < p.size() ? p[k + 1] : std::string();
            for (size_t i = 0; i < value.size(); i++) {
                want += value[i];
                if (value[i] == '\\') i++;
            }
            break;
        }
    }
    if (want.size() > (outsize ? outsize - 1 : 0)) want.resize(outsize ? outsize - 1 : 0);
    // out holds at least one byte whatever outsize says.
    std::vector<char> out(std::max<size_t>(outsize, 1), (char)0xA5);
    if (Plug_Info_ValueForKey(info.c_str(), key.c_str(), out.data(), outsize) != out.data())
        fail("Info_ValueForKey returned another buffer");
    if (strnlen(out.data(), out.size()) == out.size() || want != out.data())
        fail("Info_ValueForKey's value differs", info + " / " + key);
}

void op_strl(FuzzedDataProvider &in, bool cat) {
    const int size = in.ConsumeBool() ? in.ConsumeIntegralInRange(-4, 70)
                                      : in.ConsumeIntegralInRange(INT_MIN, 0);
    const size_t room = size > 0 ? (size_t)size : 0;
    std::string dest = in.ConsumeRandomLengthString(80);
    dest.resize(strlen(dest.c_str()));
    std::string source = in.ConsumeRandomLengthString(100);
    source.resize(strlen(source.c_str()));
    // The destination holds a text shorter than the buffer.
    if (cat && room > 0 && dest.size() >= room) dest.resize(room - 1);
    std::vector<char> buf(std::max<size_t>(room, 1), (char)0xA5);
    if (cat && room > 0) memcpy(buf.data(), dest.c_str(), dest.size() + 1);
    std::vector<char> want = buf;
    if (room > 0) {
        const size_t d = cat ? dest.size() : 0;
        const size_t n = std::min(source.size() + 1, room - 1 - d);
        memcpy(want.data() + d, source.data(), std::min(n, source.size()));
        if (n == source.size() + 1) want[d + source.size()] = '\0';
        if (cat)
            want[room - 1] = '\0';
        else
            want[d + std::min(source.size(), room - 1)] = '\0';
    }
    if (cat)
        Vex_strlcat(buf.data(), source.c_str(), size);
    else
        Vex_strlcpy(buf.data(), source.c_str(), size);
    if (buf != want) fail(cat ? "strlcat's result differs" : "strlcpy's result differs");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    g = Host();
    g.in = &in;
    reset_plugin();
    Model m;
    for (int step = 0; step < 64 && in.remaining_bytes() > 0; step++) {
        switch (in.ConsumeIntegralInRange(0, 8)) {
        case 0:
            op_bind(in, m);
            break;
        case 1:
            op_vmmain(in, m);
            break;
        case 2:
            op_wrapper(in);
            break;
        case 3:
            op_bad_builtin();
            break;
        case 4:
            op_format(in);
            break;
        case 5:
            op_console(in);
            break;
        case 6:
            op_info(in);
            break;
        default:
            op_strl(in, in.ConsumeBool());
            break;
        }
    }
    g = Host();
    return 0;
}
