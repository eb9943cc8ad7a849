#pragma once
// One lifted module of a sample title, as its executable describes it to the runtime: the
// function entries (sorted by guest address, with one at the base for the rtld entry when the
// module has none there), the symbols, and the LiftedModule record that points at both.
#include <qorn/entry.h>
#include <velorecomp/ctx>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

struct SampleModule {
    LiftedModule record{};
    std::vector<LiftedFunction> functions;
    std::vector<LiftedSymbol> symbols;

    void add(const char* symbol, uint64_t guest, GuestFn body) {
        functions.push_back({guest, body});
        symbols.push_back({symbol, guest, 1, 0});
    }
    // A symbol the module imports; its index is what the module's calls pass to host_import.
    uint32_t import(const char* symbol) {
        symbols.push_back({symbol, 0, 0, 0});
        return static_cast<uint32_t>(symbols.size() - 1);
    }
    // entry: the function that stands at the base when none does (null: none needed).
    void finish(const char* name, size_t position, uint64_t base, uint64_t span, GuestFn entry) {
        if (entry && std::none_of(functions.begin(), functions.end(),
                                  [&](const LiftedFunction& f) { return f.guest == base; }))
            functions.push_back({base, entry});
        std::sort(functions.begin(), functions.end(),
                  [](const LiftedFunction& a, const LiftedFunction& b) { return a.guest < b.guest; });
        record.name = name;
        record.index = static_cast<uint32_t>(position);
        record.base = base;
        record.text_end = base + span;
        record.functions = functions.data();
        record.function_count = static_cast<int32_t>(functions.size());
        record.symbols = symbols.empty() ? nullptr : symbols.data();
        record.symbol_count = static_cast<int32_t>(symbols.size());
    }
};

// Lookups in a title's generated tables (demo_module_symbols.h): a name's guest address among
// its functions and data (0 when absent), and a module's base.
template <typename Symbols, typename Data>
uint64_t sample_symbol(const Symbols& functions, const Data& data, std::string_view name) {
    for (const auto& s : functions)
        if (name == s.name) return s.guest;
    for (const auto& s : data)
        if (name == s.name) return s.guest;
    return 0;
}
template <typename Bases> uint64_t sample_module_base(const Bases& bases, std::string_view name) {
    for (const auto& b : bases)
        if (name == b.module) return b.base;
    return 0;
}

// Adds the module's functions from a title's generated table (demo_module_symbols.h), each with
// the body the title has for it, or `unlifted` where it has none.
template <typename Symbols, typename BodyOf>
void add_module_functions(SampleModule& m, const Symbols& functions, std::string_view module, BodyOf body_of,
                          GuestFn unlifted) {
    for (const auto& s : functions) {
        if (module != s.module) continue;
        GuestFn body = body_of(s.name);
        m.add(s.name, s.guest, body ? body : unlifted);
    }
}

// Hands the six modules to qorn_rt_main as a recompiled game executable does (build(i) fills
// modules[i] first), each lifted for this header's guest ABI.
template <typename Build>
int run_sample_title(int argc, char** argv, SampleModule (&modules)[6], Build build) {
    static const uint32_t abi = VELORECOMP_CTX_ABI_VERSION;
    ExeDescriptor descriptor{};
    descriptor.size = sizeof descriptor;
    descriptor.version = QORN_EXE_DESCRIPTOR_VERSION;
    descriptor.required_cpu_features = QORN_CPU_COMPATIBLE_BUILD;
    for (size_t i = 0; i < 6; ++i) {
        build(i);
        descriptor.modules[i] = &modules[i].record;
        descriptor.abi_versions[i] = &abi;
    }
    return qorn_rt_main(argc, argv, &descriptor);
}
