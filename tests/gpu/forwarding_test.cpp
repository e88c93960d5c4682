// kel-probe's forwarders to the GPU library before any library is bound, as in "--map-only".
#include <gtest/gtest.h>

#include "gpu.h"

namespace {

TEST(GpuForwarding, NeutralAnswersWhileNothingIsBound) {
    EXPECT_EQ(gpu_resolve("f7uOxY9mM1U#libkernel#1#libkernel#257"), 0u);
    EXPECT_EQ(gpu_handle_fault(nullptr, 0x1000), 0);
    EXPECT_EQ(gpu_readback(0x1000, 16), 0);
    EXPECT_EQ(gpu_invalidate(0x1000, 4096), 0);
    gpu_file_opened("/app0/a.xpps");
    EXPECT_EQ(gpu_dialog_available(), 0);
    EXPECT_EQ(gpu_dialog_open(nullptr), -1);
    KelDialogResult result{};
    EXPECT_EQ(gpu_dialog_poll(&result), -1);
    gpu_dialog_close();
    EXPECT_EQ(gpu_dialog_active(), 0);
    EXPECT_EQ(gpu_menu_shown(), 0);
    char key[8] = "k";
    char value[8] = "v";
    EXPECT_EQ(gpu_menu_take(key, sizeof(key), value, sizeof(value)), 0);
    EXPECT_STREQ(key, "k"); // nothing written
}

} // namespace
