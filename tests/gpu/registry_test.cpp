/*
 * Registers four symbols once for the suite, then checks how a '#'-separated identity string is
 * resolved to an address and in what order the entries are stored. Both tests read the same
 * process-wide list and depend on the set-up having filled it. Lookups leave that list unchanged,
 * so the tests can run in either order.
 */
#include <gtest/gtest.h>

#include "core/loader/symbols_resolver.h"
#include "gpu/entry.h"

// C linkage carries no parameter types, so the linker would not notice this declaration drifting
// from the definition.
extern "C" uint64_t kel_gpu_resolve(const char* identity);

namespace {

using Core::Loader::SymbolType;

// Registration order matters (the earliest duplicate wins), so one fixture registers everything.
class Registry : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The resolver dies when set-up returns, yet its entries stay reachable through
        // RegisteredSymbols().
        Core::Loader::SymbolsResolver resolver;
        resolver.AddSymbol("f7uOxY9mM1U", "libkernel", "libkernel", SymbolType::Function, 0x1111);
        resolver.AddSymbol("f7uOxY9mM1U", "libkernel", "libkernel", SymbolType::Function, 0x2222);
        // Same first field, other library, and an Object: the identity carries no symbol type, so
        // this still resolves.
        resolver.AddSymbol("f7uOxY9mM1U", "libSceGnmDriver", "libSceGnmDriver",
                           SymbolType::Object, 0x3333);
        resolver.AddSymbol("", "", "", SymbolType::Function, 0x4444);
    }
};

TEST_F(Registry, MatchesNidLibraryAndModuleOfFiveFields) {
    const struct {
        const char* identity;
        uint64_t expected;
    } cases[] = {
        {"f7uOxY9mM1U#libkernel#1#libkernel#257", 0x1111},
        {"f7uOxY9mM1U#libkernel#1#libkernel#", 0x1111},           // module version not looked at
        {"f7uOxY9mM1U#libkernel#1#libkernel#anything", 0x1111},
        {"f7uOxY9mM1U#libSceGnmDriver#1#libSceGnmDriver#1", 0x3333},
        {"f7uOxY9mM1U#libkernel#2#libkernel#257", 0},             // library version must be "1"
        {"f7uOxY9mM1U#libkernel#01#libkernel#257", 0},
        {"f7uOxY9mM1U#libkernel#1#libkernel", 0},                 // four fields
        {"f7uOxY9mM1U#libkernel#1#libkernel#257#x", 0},           // six fields
        {"f7uOxY9mM1U#libkernel#1#libSceGnmDriver#257", 0},       // module differs
        {"f7uOxY9mM1U#libkernel#1#libkernelx#257", 0},            // whole-string equality
        {"f7uOxY9mM1#libkernel#1#libkernel#257", 0},
        {"", 0},                                                  // one empty field
        {"##1##", 0x4444},                                        // empty fields count
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identity);
        EXPECT_EQ(kel_gpu_resolve(c.identity), c.expected);
    }
    // Null gives the same 0 as an identity that matches nothing.
    EXPECT_EQ(kel_gpu_resolve(nullptr), 0u);
}

TEST_F(Registry, KeepsDuplicatesInRegistrationOrder) {
    const auto& symbols = Core::Loader::RegisteredSymbols();
    // Resolving hides the second duplicate, but the list keeps it at index 1.
    ASSERT_EQ(symbols.size(), 4u);
    EXPECT_EQ(symbols[1].pointer, 0x2222u);
    EXPECT_EQ(symbols[2].library, "libSceGnmDriver");
}

} // namespace
