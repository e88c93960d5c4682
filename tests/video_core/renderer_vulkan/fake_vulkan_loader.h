#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

// What the fake loader's vkCreateInstance was last given.
struct FakeLoaderRecord {
    std::vector<std::string> extensions;
    std::vector<std::string> layers;
    std::string application_name;
    std::string engine_name;
    uint32_t application_version = 0;
    uint32_t api_version = 0;
    // Structure type of the first record chained to the create info, and its settings when it is
    // the layer-settings record: "layer/setting" and, for strings, the value.
    VkStructureType first_chained = VK_STRUCTURE_TYPE_MAX_ENUM;
    std::vector<std::string> settings;
    std::vector<std::string> string_values;
    int creates = 0;
};

extern "C" const FakeLoaderRecord* kel_fake_vk_recorded();
