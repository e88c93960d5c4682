#pragma once

namespace kel {

// The runtime program's current value of a setting, or null when the setting has no value or the
// process does not export settings_get. Binds settings_get once; does not cache values.
const char* Setting(const char* key);

} // namespace kel
