// SPDX-License-Identifier: Zlib
// The test host: loads a private copy of the plugin, answers its builtin
// calls through a C variadic gate and records them.
#include "tests/support/test_host.h"
#include "tests/support/builtin_list.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace test_host {

// The builtins come from the plugin's own list (tests/support/builtin_list.h).
// A first argument that is a word is a text, except for the builtins that
// take a buffer for the host to fill there.
const std::vector<HostBuiltin> &host_builtins() {
    static const std::set<std::string> buffer_first = {
        "ReadInputBuffer", "UpdateInputBuffer", "Cmd_Args",      "GetServerInfo",
        "GetLocationName", "GetTeamInfo",       "GetNetworkInfo"};
    // The position in this table is the builtin's number: handle_of adds it to HANDLE_BASE, and
    // host_gate and dispatch subtract it again.
    static const std::vector<HostBuiltin> table = [] {
        std::vector<HostBuiltin> t;
        for (const test_support::ListedBuiltin &l : test_support::listed_builtins)
            t.push_back({l.name, l.arity, l.first_kind == 'W' && !buffer_first.count(l.name)});
        return t;
    }();
    return table;
}

namespace {

// The gate is a plain function without a context argument, so it finds its host here. dll_entry,
// vm_main and open set it before they enter the plugin; a test that uses several hosts and calls
// archive functions directly has to call bind first.
Host *g_current = nullptr;

// Size of the gate's slot array. It must be no less than the largest arity in the builtin list, as
// host_gate fills the array by arity.
constexpr int MAX_ARITY = 9;

std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string demangle(const char *raw) {
    int status = 0;
    // __cxa_demangle returns a malloc'ed buffer, which is why it is released with free. A name
    // that is not mangled, such as a C function's, fails here and is returned as it is.
    char *d = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    if (status != 0 || d == nullptr) return raw;
    std::string out(d);
    free(d);
    return out;
}

struct ElfSym {
    std::string name;
    uint64_t value;
    unsigned type;
    unsigned binding;
    uint16_t shndx;
};

// All entries of the dynamic or static symbol table, the null entry left out.
std::vector<ElfSym> elf_symbols(const std::vector<uint8_t> &file, bool dynamic) {
    // Subtracts instead of adding off and len, so huge values from the file cannot wrap around. In
    // a file of 100 bytes, offset 90 with length 20 throws because 20 > 10.
    auto need = [&](uint64_t off, uint64_t len) {
        if (off > file.size() || len > file.size() - off)
            throw std::runtime_error("ELF file truncated");
    };
    need(0, sizeof(Elf64_Ehdr));
    Elf64_Ehdr eh;
    memcpy(&eh, file.data(), sizeof eh);
    if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
        throw std::runtime_error("not a 64-bit ELF file");
    need(eh.e_shoff, (uint64_t)eh.e_shnum * sizeof(Elf64_Shdr));
    std::vector<Elf64_Shdr> sh(eh.e_shnum);
    memcpy(sh.data(), file.data() + eh.e_shoff, sh.size() * sizeof(Elf64_Shdr));
    std::vector<ElfSym> out;
    const uint32_t want = dynamic ? SHT_DYNSYM : SHT_SYMTAB;
    for (const Elf64_Shdr &s : sh) {
        // sh_link of a symbol table is the index of the section that holds its names.
        if (s.sh_type != want || s.sh_link >= sh.size()) continue;
        const Elf64_Shdr &strtab = sh[s.sh_link];
        need(s.sh_offset, s.sh_size);
        need(strtab.sh_offset, strtab.sh_size);
        size_t count = s.sh_size / sizeof(Elf64_Sym);
        for (size_t i = 1; i < count; i++) {
            Elf64_Sym sym;
            memcpy(&sym, file.data() + s.sh_offset + i * sizeof(Elf64_Sym), sizeof sym);
            if (sym.st_name >= strtab.sh_size) throw std::runtime_error("bad symbol name offset");
            const char *name = (const char *)file.data() + strtab.sh_offset + sym.st_name;
            // strnlen stops at the end of the string table, so a last name without a terminator
            // does not run on into other data.
            out.push_back({std::string(name, strnlen(name, strtab.sh_size - sym.st_name)),
                           sym.st_value, (unsigned)ELF64_ST_TYPE(sym.st_info),
                           (unsigned)ELF64_ST_BIND(sym.st_info), sym.st_shndx});
        }
    }
    return out;
}

const HostBuiltin *builtin_by_name(const std::string &name, int *index) {
    const auto &t = host_builtins();
    for (size_t i = 0; i < t.size(); i++) {
        if (name == t[i].name) {
            if (index) *index = (int)i;
            return &t[i];
        }
    }
    return nullptr;
}

} // namespace

// ---- the gate ----

// The builtin's handle tells how many 64-bit slots follow; a handle the host
// never gave out carries none that the host would read.
intptr_t host_gate(intptr_t handle, ...) {
    Host *h = g_current;
    int arity = 0;
    const auto &t = host_builtins();
    // For an unknown handle, or with no host, arity stays 0 and no variadic argument is touched;
    // reading more than the caller passed would be undefined.
    if (h && handle >= Host::HANDLE_BASE && handle < Host::HANDLE_BASE + (int64_t)t.size())
        arity = t[(size_t)(handle - Host::HANDLE_BASE)].arity;
    uint64_t slots[MAX_ARITY] = {};
    va_list ap;
    va_start(ap, handle);
    // Each argument is taken as a raw 64-bit slot, pointers and numbers alike; dispatch gives the
    // slots their meaning.
    for (int i = 0; i < arity; i++)
        slots[i] = (uint64_t)va_arg(ap, intptr_t);
    va_end(ap);
    if (!h) return 0;
    return h->dispatch(handle, slots);
}

// ---- Host ----

Host::Host(const std::string &plugin_path) {
    for (const HostBuiltin &b : host_builtins())
        names_.push_back(b.name);
    // dlopen hands back the library already loaded when it is given the same file again. A copy
    // under a fresh name gives each Host its own set of plugin globals.
    std::vector<uint8_t> image = read_file(plugin_path);
    const char *tmp = getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/mpq_plugin_XXXXXX.so";
    // mkstemps replaces the XXXXXX in place, and 3 is the length of the ".so" after it.
    int fd = mkstemps(path.data(), 3);
    if (fd < 0) throw std::runtime_error("mkstemps failed");
    size_t done = 0;
    // write may take fewer bytes than asked, so it goes on from where the last call stopped.
    while (done < image.size()) {
        ssize_t w = write(fd, image.data() + done, image.size() - done);
        if (w <= 0) {
            close(fd);
            unlink(path.c_str());
            throw std::runtime_error("cannot write " + path);
        }
        done += (size_t)w;
    }
    close(fd);
    copy_path_ = path;
    // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a test; RTLD_LOCAL
    // keeps the symbols of one copy from resolving references in another.
    lib_ = dlopen(copy_path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib_) {
        std::string err = dlerror();
        // The destructor does not run when the constructor throws, so the copy has to be removed
        // here.
        unlink(copy_path_.c_str());
        throw std::runtime_error("dlopen failed: " + err);
    }
    g_current = this;
}

Host::~Host() {
    // A host created or bound later may be the current one, and it must stay so.
    if (g_current == this) g_current = nullptr;
    // Plugin code is unmapped from here on, so archives and streams the plugin gave out have to be
    // closed before the host goes. The MemStreams are members and are destroyed after this body.
    if (lib_) dlclose(lib_);
    unlink(copy_path_.c_str());
}

void Host::remove_builtin(const std::string &name) {
    // Takes effect in handle_of, so it has to come before the plugin asks for the handle; a handle
    // already given out still works.
    missing_.insert(name);
}
void Host::set_developer(float value) {
    developer_ = value;
}
void Host::set_extended(float value) {
    extended_ = value;
}
void Host::set_unit_limit(float value) {
    unit_limit_ = value;
}
void Host::set_export_native_result(const std::string &name, int64_t result) {
    // The answer to Plug_ExportNative for this one native; without an entry dispatch answers 1.
    native_results_[name] = result;
}
void Host::set_export_to_engine_result(int64_t result) {
    export_to_engine_result_ = result;
}
void Host::set_result(const std::string &name, int64_t result) {
    // dispatch looks here after the Plug_ builtins it handles itself, so those cannot be
    // overridden this way, but before the cvar values, which can.
    results_[name] = result;
}
void Host::bind() {
    g_current = this;
}

void *Host::symbol(const char *name) const {
    return dlsym(lib_, name);
}

// Finds functions and objects that dlsym does not see, by reading the static symbol table of the
// copy on disk. The table is built at the first call and kept. An unknown name gives null, an
// ambiguous one throws.
void *Host::internal(const std::string &name) const {
    if (!internals_read_) {
        struct link_map *lm = nullptr;
        if (dlinfo(lib_, RTLD_DI_LINKMAP, &lm) != 0 || lm == nullptr)
            throw std::runtime_error("dlinfo failed");
        std::map<std::string, void *> table;
        auto add = [&](const std::string &key, void *addr) {
            auto [it, inserted] = table.emplace(key, addr);
            // A null address marks a key that stands for several addresses. It stays null whatever
            // is added later, and the lookup below throws for it.
            if (!inserted && it->second != addr) it->second = nullptr;
        };
        for (const ElfSym &s : elf_symbols(read_file(copy_path_), false)) {
            if (s.shndx == SHN_UNDEF || (s.type != STT_FUNC && s.type != STT_OBJECT)) continue;
            std::string d = demangle(s.name.c_str());
            // Clones are compiler-made variants or fragments of a function and would make its
            // plain name ambiguous.
            if (d.find("[clone") != std::string::npos) continue;
            // Symbol values are relative to the load address, which l_addr supplies.
            void *addr = reinterpret_cast<void *>(lm->l_addr + s.value);
            add(d, addr);
            size_t paren = d.find('(');
            // Also files "ns::f(int)" under "ns::f". Two overloads make the short key ambiguous,
            // while each full signature still works. A name that begins with a parenthesis gets
            // its full key alone.
            if (paren != std::string::npos && paren > 0) add(d.substr(0, paren), addr);
        }
        internals_ = std::move(table);
        internals_read_ = true;
    }
    auto it = internals_.find(name);
    if (it == internals_.end()) return nullptr;
    if (it->second == nullptr) throw std::runtime_error("ambiguous internal symbol " + name);
    return it->second;
}

int64_t Host::handle_of(const std::string &builtin) const {
    int index = 0;
    // 0 tells the plugin that the builtin does not exist, whether it was removed or is not in the
    // list.
    if (missing_.count(builtin) || !builtin_by_name(builtin, &index)) return 0;
    return HANDLE_BASE + index;
}

void Host::dll_entry() {
    // Set first, since the plugin may call the gate from inside dllEntry.
    g_current = this;
    auto entry = reinterpret_cast<mpq_plugin::DllEntryFunc>(symbol("dllEntry"));
    if (!entry) throw std::runtime_error("plugin has no dllEntry");
    entry(host_gate);
    entered_ = true;
}

int64_t Host::init() {
    if (!entered_) dll_entry();
    std::array<int64_t, 12> args{};
    // The plugin gets one handle at the start and asks for the others through it; dispatch answers
    // those requests with handle_of.
    args[0] = handle_of("Plug_GetEngineFunction");
    // Set before the call, so init counts as done whatever vmMain returns, and open does not
    // repeat it.
    initialized_ = true;
    return vm_main(0, args);
}

int64_t Host::vm_main(int64_t command, const std::array<int64_t, 12> &a) {
    g_current = this;
    auto vm = reinterpret_cast<mpq_plugin::VmMainFunc>(symbol("vmMain"));
    if (!vm) throw std::runtime_error("plugin has no vmMain");
    return vm(command, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11]);
}

// Records the call, then picks the answer: the Plug_ builtins first, then results set by the test,
// then the three known cvars, otherwise 0. An unknown handle is recorded too, with no name and no
// arguments.
intptr_t Host::dispatch(intptr_t handle, const uint64_t *slots) {
    Call call;
    call.handle = handle;
    const HostBuiltin *b = nullptr;
    if (handle >= HANDLE_BASE && handle < HANDLE_BASE + (int64_t)names_.size())
        b = &host_builtins()[(size_t)(handle - HANDLE_BASE)];
    if (!b) {
        calls_.push_back(call);
        return 0;
    }
    call.name = b->name;
    call.args.assign(slots, slots + b->arity);
    // The text is copied during the call, as the plugin's buffer may be gone or reused by the time
    // a test looks at it.
    if (b->text_first && slots[0] != 0) call.text = reinterpret_cast<const char *>(slots[0]);
    calls_.push_back(call);
    const std::string &name = call.name;
    const std::string &text = call.text;

    if (name == "Plug_GetEngineFunction") return (intptr_t)handle_of(text);
    if (name == "Plug_ExportNative") {
        // The address is kept even when the test has set a refusing result, so native still finds
        // it.
        natives_[text] = reinterpret_cast<void *>(slots[1]);
        auto it = native_results_.find(text);
        return it == native_results_.end() ? 1 : (intptr_t)it->second;
    }
    if (name == "Plug_ExportToEngine") return (intptr_t)export_to_engine_result_;
    auto it = results_.find(name);
    if (it != results_.end()) return (intptr_t)it->second;
    if (name == "Cvar_GetFloat" &&
        (text == "developer" || text == "mpq_extended" || text == "mpq_unit_limit")) {
        // A float goes back as its bit pattern, not as a converted integer: 1.0 returns
        // 0x3F800000. A cvar not named here falls through to 0, which reads as 0.0.
        uint32_t bits;
        memcpy(&bits,
               text == "developer"      ? &developer_
               : text == "mpq_extended" ? &extended_
                                        : &unit_limit_,
               sizeof bits);
        return (intptr_t)bits;
    }
    return 0;
}

std::vector<std::string> Host::calls_named(const std::string &builtin) const {
    // One entry per call, in call order; a builtin whose first argument is not a text gives empty
    // strings.
    std::vector<std::string> out;
    for (const Call &c : calls_)
        if (c.name == builtin) out.push_back(c.text);
    return out;
}

std::vector<std::string> Host::console() const {
    return calls_named("Con_Print");
}

std::string Host::console_text() const {
    std::string out;
    for (const std::string &s : console())
        out += s;
    return out;
}

std::vector<std::string> Host::errors() const {
    return calls_named("Sys_Error");
}

void *Host::native(const std::string &name) const {
    auto it = natives_.find(name);
    return it == natives_.end() ? nullptr : it->second;
}

std::vector<std::pair<std::string, int32_t>> Host::exported_to_engine() const {
    std::vector<std::pair<std::string, int32_t>> out;
    for (const Call &c : calls_)
        if (c.name == "Plug_ExportToEngine") out.emplace_back(c.text, (int32_t)c.args[1]);
    return out;
}

HostOpener Host::opener() const {
    // Null until the plugin has exported this native, which takes a run of init.
    return reinterpret_cast<HostOpener>(native("FS_RegisterArchiveType_mpq"));
}

MemStream *Host::new_stream(const std::vector<uint8_t> &bytes) {
    // Held by pointer, so the address handed out stays valid while more streams are added, until
    // the host is destroyed.
    streams_.push_back(std::make_unique<MemStream>(bytes));
    return streams_.back().get();
}

HostArchive *Host::open(const std::vector<uint8_t> &bytes, const char *desc,
                        MemStream **stream_out) {
    MemStream *m = new_stream(bytes);
    // Set before the archive is opened, so a test can inspect the stream even when opening fails.
    if (stream_out) *stream_out = m;
    return open(m, desc);
}

HostArchive *Host::open(MemStream *m, const char *desc) {
    // The first open starts the plugin if the test has not. Settings that should count during its
    // start have to be made before this.
    if (!initialized_) init();
    bind();
    HostOpener op = opener();
    if (!op) return nullptr;
    return op(m->stream(), desc, nullptr);
}

// ---- archive helpers ----

ReadResult read_by_stream(HostArchive *a, const std::string &name) {
    // found and opened show how far the read got; on an early return bytes is still empty.
    ReadResult r;
    HostLocation loc{};
    if (!a->funcs.FindFile(a, &loc, name.c_str(), nullptr)) return r;
    r.found = true;
    HostStream *s = a->funcs.OpenVFS(a, &loc, "rb");
    if (!s) return r;
    r.opened = true;
    // The spare byte gives even an empty file a real buffer to pass on.
    r.bytes.resize(loc.len + 1);
    int32_t n = s->readbytes(s, r.bytes.data(), (int32_t)loc.len);
    r.bytes.resize(n > 0 ? (size_t)n : 0);
    s->close(s);
    return r;
}

ReadResult read_by_readfile(HostArchive *a, const std::string &name) {
    ReadResult r;
    HostLocation loc{};
    if (!a->funcs.FindFile(a, &loc, name.c_str(), nullptr)) return r;
    r.found = true;
    // The buffer starts zeroed and is cut to loc.len without a look at what ReadFile reports, so
    // bytes it did not write show up as zeros in a comparison.
    r.bytes.resize(loc.len + 1);
    a->funcs.ReadFile(a, &loc, r.bytes.data());
    r.bytes.resize(loc.len);
    return r;
}

namespace {
// BuildHash's callback has no context argument, so the target list goes through this global, set
// for the length of one build_hash_names call. EnumerateFiles does pass a context, and
// collect_enumerated uses that.
std::vector<std::string> *g_hash_names = nullptr;

int32_t collect_hash_name(int32_t, const char *name, void *, void *) {
    g_hash_names->push_back(name);
    return 1;
}

int32_t collect_enumerated(const char *name, uint64_t size, int64_t, void *context, HostArchive *) {
    static_cast<std::vector<std::pair<std::string, uint64_t>> *>(context)->emplace_back(name, size);
    return 1;
}
} // namespace

std::vector<std::string> build_hash_names(HostArchive *a) {
    std::vector<std::string> names;
    g_hash_names = &names;
    a->funcs.BuildHash(a, 0, collect_hash_name);
    g_hash_names = nullptr;
    return names;
}

std::vector<std::pair<std::string, uint64_t>> enumerate(HostArchive *a, const char *pattern) {
    std::vector<std::pair<std::string, uint64_t>> out;
    a->funcs.EnumerateFiles(a, pattern, collect_enumerated, &out);
    return out;
}

// Section and file entries are left out because they name no code or data; undefined ones are
// imports. Local symbols stay in, and a stripped file gives an empty list for the static table.
std::vector<std::string> elf_defined_symbols(const std::string &path, bool dynamic) {
    std::vector<std::string> out;
    for (const ElfSym &s : elf_symbols(read_file(path), dynamic))
        if (s.shndx != SHN_UNDEF && s.type != STT_SECTION && s.type != STT_FILE)
            out.push_back(s.name);
    return out;
}

} // namespace test_host
