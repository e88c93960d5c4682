#pragma once

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Videodec {
// Publishes the 7 libSceVideodec functions by NID.
void RegisterLib(Core::Loader::SymbolsResolver* sym);
} // namespace Libraries::Videodec
