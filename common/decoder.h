#pragma once

// The one place that includes the instruction decoding library.
#include <Zydis/Zydis.h>

#include "common/singleton.h"
#include "common/types.h"

namespace Common {

// x86-64 decoder for the fault path: 64-bit long mode, 64-bit stack, Intel syntax formatter.
class DecoderImpl {
public:
    DecoderImpl();

    // Decodes one instruction with all its operands; keeps no state between calls.
    ZyanStatus decodeInstruction(ZydisDecodedInstruction& inst, ZydisDecodedOperand* operands,
                                 const void* data, u64 size = 15);

private:
    ZydisDecoder m_decoder;
    ZydisFormatter m_formatter;
};

using Decoder = Singleton<DecoderImpl>;

} // namespace Common
