#include <cstdlib>

namespace {

// Synchronisation validation is switched on through the layer's environment before the test
// device is built, so hazards between recorded commands fail the tests as errors.
const bool sync_validation_enabled = [] {
    setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 1);
    return true;
}();

} // namespace
