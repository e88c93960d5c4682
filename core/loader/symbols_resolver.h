#pragma once

#include <string>
#include <vector>

#include "common/types.h"

namespace Core::Loader {

enum class SymbolType : u32 {
    Function = 0,
    Object = 1,
};

// One served function or object as the game imports it.
struct Symbol {
    std::string nid;
    std::string library;
    std::string module;
    u64 pointer;
};

// Through this the served libraries publish their functions during start-up. It keeps no state of
// its own: every instance appends to the one process-wide registry, which only grows and must be
// complete before the first lookup (lookups read it without a lock).
class SymbolsResolver {
public:
    // Appends one entry; duplicates are kept and the earliest wins on lookup. The type is not kept.
    void AddSymbol(const char* nid, const char* library, const char* module, SymbolType type,
                   u64 address);
};

// The address registered for an import identity "NID#library#1#module#module-version", or 0 when
// the identity has another form, names another library version or is not registered.
u64 ResolveIdentity(const char* identity);

// The registry in registration order.
const std::vector<Symbol>& RegisteredSymbols();

} // namespace Core::Loader
