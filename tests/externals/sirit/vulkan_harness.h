// Test-only Vulkan harness: runs one compute shader on the software device with the validation
// layer enabled, collecting every validation error it reports.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace SiritTest {

class ComputeHarness {
public:
    /// Throws std::runtime_error when no CPU Vulkan device or validation layer is available.
    ComputeHarness();
    ~ComputeHarness();
    ComputeHarness(const ComputeHarness&) = delete;
    ComputeHarness& operator=(const ComputeHarness&) = delete;

    /// Binds `data` as a storage buffer at set 0, binding 0, dispatches `groups` workgroups of
    /// `spirv` and returns the buffer's contents afterwards.
    std::vector<std::uint32_t> Run(const std::vector<std::uint32_t>& spirv,
                                   const std::vector<std::uint32_t>& data, std::uint32_t groups);

    /// Messages of error severity from the validation layer so far.
    const std::vector<std::string>& ValidationErrors() const;

    std::string DeviceName() const;

private:
    struct State;
    std::unique_ptr<State> state;
};

} // namespace SiritTest
