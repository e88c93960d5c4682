#include "service_resolvers.h"

// Resolvers of services that do not exist yet. Each answers nothing, so every import keeps its trap
// slot; a resolver moves to its service's own file when that service is written.
uint64_t pad_resolve(const char*) { return 0; }
