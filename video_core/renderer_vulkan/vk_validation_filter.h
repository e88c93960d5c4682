#pragma once

// Which validation messages come from a layer that predates what the device enabled.
// A layer older than the driver does not know the structures and extensions added
// since it was built: it calls them unknown or unsupported, and it judges commands by
// rules those extensions relaxed. It says itself which device extensions it does not
// support; only messages about those are set aside, every other one still counts.

#include <string_view>

namespace Vulkan {

// Whether the message (its id name and text) is one the layer cannot judge. Messages
// naming an extension "not supported by this layer" are set aside and remembered, so
// later messages about that extension's structures and relaxed rules are too.
bool IsSetAsideValidationMessage(std::string_view id_name, std::string_view message);

} // namespace Vulkan
