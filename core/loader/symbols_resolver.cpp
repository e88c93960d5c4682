#include "core/loader/symbols_resolver.h"

#include <array>
#include <string_view>

namespace Core::Loader {

namespace {

std::vector<Symbol> symbols;

} // namespace

void SymbolsResolver::AddSymbol(const char* nid, const char* library, const char* module,
                                SymbolType, u64 address) {
    symbols.push_back(Symbol{nid, library, module, address});
}

u64 ResolveIdentity(const char* identity) {
    if (identity == nullptr) {
        return 0;
    }
    // Exactly five '#'-separated fields; empty fields count as fields.
    std::array<std::string_view, 5> fields;
    size_t count = 0;
    std::string_view rest{identity};
    while (true) {
        const size_t hash = rest.find('#');
        if (count == fields.size()) {
            return 0;
        }
        fields[count++] = rest.substr(0, hash);
        if (hash == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(hash + 1);
    }
    if (count != fields.size() || fields[2] != "1") {
        return 0;
    }
    // The module version (the fifth field) does not take part in the match.
    for (const Symbol& symbol : symbols) {
        if (symbol.nid == fields[0] && symbol.library == fields[1] && symbol.module == fields[3]) {
            return symbol.pointer;
        }
    }
    return 0;
}

const std::vector<Symbol>& RegisteredSymbols() {
    return symbols;
}

} // namespace Core::Loader
