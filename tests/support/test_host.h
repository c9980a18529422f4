// SPDX-License-Identifier: Zlib
// A host engine for tests. It loads the built plugin the way an engine does
// (dlopen, dllEntry with the gate, vmMain slot 0 with the handle of
// Plug_GetEngineFunction), hands out builtin handles by name, records every
// builtin call, and offers host streams over memory.
#pragma once

#include "mpq_plugin/host.h"
#include "tests/support/mem_stream.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#ifndef MPQ_PLUGIN_PATH
#error "MPQ_PLUGIN_PATH must name the built plugin"
#endif

namespace test_host {

// ---- the interface records, as every host sees them ----
using HostStream = mpq_plugin::VFSStream;
using HostLocation = mpq_plugin::FileLocation;
using HostArchiveFuncs = mpq_plugin::ArchiveFuncs;
using HostArchive = mpq_plugin::Archive; // the archive handle: the address of its table
using HostOpener = mpq_plugin::ArchiveOpener;
using HostAddFileCallback = mpq_plugin::AddFileCallback;
using HostEnumerateCallback = mpq_plugin::EnumerateCallback;

// ---- a host stream over bytes in memory (tests/support/mem_stream.h) ----
using MemStream = test_support::MemStream;

// ---- one recorded builtin call ----
struct Call {
    std::string name;           // builtin name; empty for a handle the host never gave out
    std::vector<uint64_t> args; // raw 64-bit argument slots, in order
    std::string text;           // first argument as text, for builtins whose first arg is text
    int64_t handle = 0;         // the handle the gate was called with
};

// The builtins the host knows, with the number of 64-bit argument slots each
// takes; the gate reads exactly that many.
struct HostBuiltin {
    const char *name;
    int arity;
    bool text_first; // the first argument is a NUL-terminated text
};
const std::vector<HostBuiltin> &host_builtins();

// ---- the host ----
class Host {
  public:
    // Loads a private copy of the plugin file, so every Host has fresh
    // static state. Nothing is called yet.
    explicit Host(const std::string &plugin_path = MPQ_PLUGIN_PATH);
    ~Host();
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    // ---- configuration (before init) ----
    void remove_builtin(const std::string &name); // the host lacks it (handle 0)
    void set_developer(float value);              // value Cvar_GetFloat("developer") returns
    void set_extended(float value);               // value Cvar_GetFloat("mpq_extended") returns
    void set_unit_limit(float value);             // value Cvar_GetFloat("mpq_unit_limit") returns
    // Result of Plug_ExportNative for a name (default 1: accepted).
    void set_export_native_result(const std::string &name, int64_t result);
    // Result of Plug_ExportToEngine (default 1).
    void set_export_to_engine_result(int64_t result);
    // Result of any other builtin (default 0; for Cvar_GetFloat this replaces
    // the developer value, all 64 bits as given).
    void set_result(const std::string &name, int64_t result);

    // ---- binding ----
    void dll_entry(); // dllEntry(gate)
    int64_t init();   // dll_entry() if not yet, then vmMain(0, handle of Plug_GetEngineFunction)
    int64_t vm_main(int64_t command, const std::array<int64_t, 12> &args);
    void *symbol(const char *name) const; // dlsym in the loaded copy
    // Makes this host the one the gate reports to (the most recently
    // constructed one is, until another is bound).
    void bind();
    // Address of a symbol the library does not export, found in the static
    // symbol table of the loaded copy: a variable by its name ("exports"),
    // a function by its name without parameters ("pDraw_Line"). Null when
    // absent.
    void *internal(const std::string &name) const;
    template <class T> T internal_as(const std::string &name) const {
        return reinterpret_cast<T>(internal(name));
    }
    const std::string &loaded_path() const { return copy_path_; }
    int64_t handle_of(const std::string &builtin) const; // the handle the host gives out

    // ---- what the plugin did ----
    const std::vector<Call> &calls() const { return calls_; }
    void clear_calls() { calls_.clear(); }
    std::vector<std::string> calls_named(const std::string &builtin) const; // texts of those calls
    std::vector<std::string> console() const; // Con_Print texts, in order
    std::string console_text() const;         // all Con_Print texts joined
    std::vector<std::string> errors() const;  // Sys_Error texts, in order
    // Pointer handed to Plug_ExportNative for `name` (last one), null if never.
    void *native(const std::string &name) const;
    // (name, slot) of every Plug_ExportToEngine call.
    std::vector<std::pair<std::string, int32_t>> exported_to_engine() const;

    // The archive opener registered as "FS_RegisterArchiveType_mpq".
    HostOpener opener() const;
    // Convenience: init() if not done, then open an archive from bytes.
    // The MemStream stays owned by the host object (alive until ~Host).
    HostArchive *open(const std::vector<uint8_t> &bytes, const char *desc = "test.mpq",
                      MemStream **stream_out = nullptr);
    // The same on a stream the host made with new_stream.
    HostArchive *open(MemStream *stream, const char *desc = "test.mpq");
    MemStream *new_stream(const std::vector<uint8_t> &bytes); // owned by the host

  private:
    friend intptr_t host_gate(intptr_t handle, ...);
    intptr_t dispatch(intptr_t handle, const uint64_t *slots);
    void *lib_ = nullptr;
    std::string copy_path_;
    std::vector<std::string> names_; // handle h is names_[h - HANDLE_BASE]
    static constexpr int64_t HANDLE_BASE = 1000;
    std::set<std::string> missing_;
    float developer_ = 0.0f;
    float extended_ = 0.0f;
    float unit_limit_ = 0.0f;
    std::map<std::string, int64_t> native_results_;
    int64_t export_to_engine_result_ = 1;
    std::vector<Call> calls_;
    std::map<std::string, void *> natives_;
    bool entered_ = false;
    bool initialized_ = false;
    std::map<std::string, int64_t> results_;
    // Static symbols of the loaded copy by name, read on first use; null
    // marks a name given to several addresses.
    mutable std::map<std::string, void *> internals_;
    mutable bool internals_read_ = false;
    std::vector<std::unique_ptr<MemStream>> streams_;
};

// The archive helpers below call through the operations table.
// Reads a whole file by name through a stream in one read; empty optional-like
// result: found = false when FindFile returns 0.
struct ReadResult {
    bool found = false;
    bool opened = false; // read_by_stream: OpenVFS gave a stream
    std::vector<uint8_t> bytes;
};
ReadResult read_by_stream(HostArchive *a, const std::string &name);
ReadResult read_by_readfile(HostArchive *a, const std::string &name);
// Names given to BuildHash's callback, and to EnumerateFiles' callback (with sizes).
std::vector<std::string> build_hash_names(HostArchive *a);
std::vector<std::pair<std::string, uint64_t>> enumerate(HostArchive *a, const char *pattern);

// Names of the symbols an ELF file defines in its dynamic symbol table (what
// `nm -D --defined-only` lists), or in its static symbol table.
std::vector<std::string> elf_defined_symbols(const std::string &path, bool dynamic);

} // namespace test_host
