#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_crash_diag.h"
#include "test_device.h"

namespace Vulkan::Test {
namespace {

// Resumes one character after each hit, so overlapping occurrences count separately: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, const std::string& piece) {
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        ++count;
    }
    return count;
}

// The report is once per process, so every expectation lives in one test.
TEST(DeviceLostTest, ReportsOncePerProcess) {
    const Instance& instance = TestInstance();
    // Both features must be absent, since the expected report says "not supported" for each;
    // otherwise the test ends here.
    ASSERT_FALSE(instance.HasDiagnosticCheckpoints());
    ASSERT_FALSE(instance.HasDeviceFault());

    testing::internal::CaptureStderr();
    // Two threads report at once and either may win, so the test checks that there is one
    // headline, not which reason it gives.
    std::thread other{[&] { GpuCrashDiag::ReportDeviceLost(instance, "semaphore wait"); }};
    GpuCrashDiag::ReportDeviceLost(instance, "submit");
    // Joined before the capture ends, so that nothing the thread prints escapes it, and before the
    // third call, which therefore comes after the report is settled.
    other.join();
    GpuCrashDiag::ReportDeviceLost(instance, "frame wait");
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(Count(log, "GPU crash diagnostics: device lost during "), 1u) << log;
    // Headline, checkpoints and fault info take one line each; a losing call must not add even an
    // empty one.
    EXPECT_EQ(Count(log, "\n"), 3u) << log;
    const size_t headline = log.find("GPU crash diagnostics: device lost during ");
    const size_t checkpoints = log.find("GPU checkpoints: not supported");
    const size_t fault = log.find("GPU fault info: not supported");
    ASSERT_NE(checkpoints, std::string::npos) << log;
    ASSERT_NE(fault, std::string::npos) << log;
    EXPECT_LT(headline, checkpoints);
    EXPECT_LT(checkpoints, fault);
    EXPECT_EQ(log.find("frame wait"), std::string::npos) << log;
}

// Fault reports of a made-up device: 2 addresses and 1 vendor record, or a failed count query.
struct FakeFault {
    // Static because the query is handed over as a plain function pointer, with no room for an
    // object.
    static inline VkResult count_result = VK_SUCCESS;
    static inline u32 addresses = 0;
    static inline u32 vendors = 0;
    // Follows Vulkan's two-call pattern: with no info it gives the counts, and with info it fills
    // arrays the caller has sized from them.
    static VKAPI_ATTR VkResult VKAPI_CALL Get(VkDevice, VkDeviceFaultCountsEXT* counts,
                                              VkDeviceFaultInfoEXT* info) {
        if (!info) {
            counts->addressInfoCount = addresses;
            counts->vendorInfoCount = vendors;
            // Offers a vendor binary that the caller is expected to decline by setting the size
            // back to 0 and passing no buffer for it.
            counts->vendorBinarySize = 4096;
            return count_result;
        }
        EXPECT_EQ(counts->vendorBinarySize, 0u);
        EXPECT_EQ(info->pVendorBinaryData, nullptr);
        // An array pointer must be null exactly when its count is zero.
        EXPECT_EQ(info->pAddressInfos == nullptr, addresses == 0);
        EXPECT_EQ(info->pVendorInfos == nullptr, vendors == 0);
        std::snprintf(info->description, sizeof(info->description), "page fault");
        for (u32 i = 0; i < addresses; ++i) {
            info->pAddressInfos[i] = {VK_DEVICE_FAULT_ADDRESS_TYPE_WRITE_INVALID_EXT,
                                      0x1000u * (i + 1), 0xfff};
        }
        for (u32 i = 0; i < vendors; ++i) {
            VkDeviceFaultVendorInfoEXT& vendor = info->pVendorInfos[i];
            std::snprintf(vendor.description, sizeof(vendor.description), "TCP hang");
            vendor.vendorFaultCode = 0x2a;
            vendor.vendorFaultData = 0xbeef;
        }
        return VK_SUCCESS;
    }
};

// Sets the fake's results first, since the query reads them during the call. The null device is
// fine here because the fake ignores it.
std::string LogFault(VkResult count_result, u32 addresses, u32 vendors) {
    FakeFault::count_result = count_result;
    FakeFault::addresses = addresses;
    FakeFault::vendors = vendors;
    testing::internal::CaptureStderr();
    GpuCrashDiag::LogDeviceFault(VK_NULL_HANDLE, FakeFault::Get);
    return testing::internal::GetCapturedStderr();
}

TEST(DeviceLostTest, FaultPartListsAddressesAndVendorRecords) {
    const std::string empty = LogFault(VK_SUCCESS, 0, 0);
    EXPECT_NE(empty.find("GPU fault info (0): page fault | 0 addresses, 0 vendor records\n"),
              std::string::npos)
        << empty;
    EXPECT_EQ(Count(empty, "\n"), 1u) << empty;

    // VK_INCOMPLETE from the count query is not an error, so the records are still listed. The 0
    // in the headline is therefore not the count query's result, which would be 5.
    const std::string full = LogFault(VK_INCOMPLETE, 2, 1);
    EXPECT_NE(full.find("GPU fault info (0): page fault | 2 addresses, 1 vendor records"),
              std::string::npos)
        << full;
    EXPECT_NE(full.find("  fault address type 2 at 0x1000 (precision 0xfff)"), std::string::npos)
        << full;
    EXPECT_NE(full.find("  fault address type 2 at 0x2000 (precision 0xfff)"), std::string::npos);
    EXPECT_NE(full.find("  vendor fault TCP hang: code 0x2a data 0xbeef"), std::string::npos)
        << full;

    // An error from the count query ends the report after one line, and the counts of 3 it left
    // behind are not used.
    const std::string failed = LogFault(VK_ERROR_DEVICE_LOST, 3, 3);
    EXPECT_NE(failed.find("GPU fault info: query failed (-4)"), std::string::npos) << failed;
    EXPECT_EQ(Count(failed, "\n"), 1u) << failed;
}

// Checks that the black box reports itself off in this test process.
TEST(DeviceLostTest, BlackBoxIsNeverArmed) {
    EXPECT_FALSE(kel::blackbox::On());
}

} // namespace
} // namespace Vulkan::Test
