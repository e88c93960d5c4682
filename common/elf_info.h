/*
 * Keeps the facts about the running game as plain public fields, together with a bit-level view of
 * its 32-bit attribute word. The accessors assert that the record has been filled, so the
 * initialized flag must be set before they are called. Code that reads the fields directly gets no
 * such check and sees the defaults until then.
 */
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/assert.h"
#include "common/types.h"

namespace Common {

union PSFAttributes {
    // Shares storage with the named bits below, which are allocated from the lowest bit up, so
    // storing a whole word here sets them all. The unnamed gaps hold positions: with raw =
    // 0x800000 only bit 23 is set and support_neo_mode reads 1.
    u32 raw = 0;
    struct {
        u32 support_initial_user_logout : 1;
        u32 enter_button_cross : 1;
        u32 ps_move_warning : 1;
        u32 support_stereoscopic_3d : 1;
        u32 ps_button_suspend : 1;
        u32 enter_button_system : 1;
        u32 override_share_menu : 1;
        u32 : 1;
        u32 special_res_ps_button_suspend : 1;
        u32 enable_hdcp : 1;
        u32 disable_hdcp_non_game : 1;
        u32 : 3;
        u32 support_ps_vr : 1;
        u32 six_cpu_mode : 1;
        u32 seven_cpu_mode : 1;
        u32 : 6;
        u32 support_neo_mode : 1;
        u32 : 2;
        u32 require_ps_vr : 1;
        u32 : 2;
        u32 support_hdr : 1;
        u32 : 1;
        u32 display_location : 1;
    };
};
static_assert(sizeof(PSFAttributes) == 4);

// The game's identity, filled once by the library's entry point (through Singleton<ElfInfo>).
struct ElfInfo {
    // The decimal digits of a version sit in hex digits, major number from bit 24 up. Plain
    // integer comparison therefore orders versions correctly: 9.00 is 0x9000000, below 10.00 at
    // 0x10000000.
    static constexpr u32 FW_100 = 0x1000000;
    static constexpr u32 FW_150 = 0x1500000;
    static constexpr u32 FW_160 = 0x1600000;
    static constexpr u32 FW_170 = 0x1700000;
    static constexpr u32 FW_200 = 0x2000000;
    static constexpr u32 FW_250 = 0x2500000;
    static constexpr u32 FW_300 = 0x3000000;
    static constexpr u32 FW_350 = 0x3500000;
    static constexpr u32 FW_400 = 0x4000000;
    static constexpr u32 FW_450 = 0x4500000;
    static constexpr u32 FW_500 = 0x5000000;
    static constexpr u32 FW_550 = 0x5500000;
    static constexpr u32 FW_600 = 0x6000000;
    static constexpr u32 FW_700 = 0x7000000;
    static constexpr u32 FW_750 = 0x7500000;
    static constexpr u32 FW_800 = 0x8000000;
    static constexpr u32 FW_900 = 0x9000000;
    static constexpr u32 FW_1000 = 0x10000000;
    static constexpr u32 FW_1150 = 0x11500000;

    // The reference points into this record, so it follows later changes to the field and must not
    // outlive the record.
    [[nodiscard]] const std::string& GameSerial() const {
        ASSERT(initialized);
        return game_serial;
    }
    [[nodiscard]] PSFAttributes GetPSFAttributes() const {
        ASSERT(initialized);
        return psf_attributes;
    }

    bool initialized = false;
    std::string game_serial;
    std::string title;
    std::string app_ver;
    u32 firmware_ver = 0;
    u32 raw_firmware_ver = 0;
    u32 sdk_ver = 0;
    PSFAttributes psf_attributes{};
    std::vector<u8> splash_data;
    std::filesystem::path game_folder;
    std::vector<std::string> npCommIds;
    std::map<std::string, u32> trophy_index_map;
};

} // namespace Common
