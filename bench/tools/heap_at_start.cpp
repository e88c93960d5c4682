// Every benchmark runs under the heap settings of the runtime program, applied before main, so
// that both sides of each comparison allocate from a heap that behaves as in the product.
#include "src/heap_settings.h"

namespace {

const bool g_heap_settings_applied = [] {
    heap_settings_apply();
    return true;
}();

} // namespace
