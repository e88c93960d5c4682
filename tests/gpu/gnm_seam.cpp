// The GNM driver's registration for tests of the library's front end, which start the library
// without the driver (and so without a command processor or renderer).
#include "gpu/served_libraries.h"

namespace Libraries::GnmDriver {
void RegisterLib(Core::Loader::SymbolsResolver*) {}
} // namespace Libraries::GnmDriver
