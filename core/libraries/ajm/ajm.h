#pragma once

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Ajm {
// Publishes the 22 libSceAjm functions by NID.
void RegisterLib(Core::Loader::SymbolsResolver* sym);
} // namespace Libraries::Ajm
