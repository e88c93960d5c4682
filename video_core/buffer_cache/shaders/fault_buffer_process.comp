#version 450
// Condenses the device-address miss bitmap into a list of block addresses:
// one invocation per 32-bit word, which it clears before recording its bits.
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(constant_id = 0) const uint CACHING_PAGEBITS = 12;
layout(constant_id = 1) const uint MAX_PAGE_FAULTS = 1024;

layout(std430, binding = 0) buffer FaultBuffer {
    uint fault_buffer[];
};

// Element 0's low word counts the claimed bits; elements 1 and up are 64-bit
// addresses, written as two 32-bit halves.
layout(std430, binding = 1) buffer DownloadBuffer {
    uint download_buffer32[];
};

void main() {
    const uint index = gl_GlobalInvocationID.x;
    uint word = fault_buffer[index];
    fault_buffer[index] = 0u;
    while (word != 0u) {
        const uint store_index = atomicAdd(download_buffer32[0], 1u) + 1u;
        if (store_index >= MAX_PAGE_FAULTS) {
            return;
        }
        const uint bit = findLSB(word);
        word &= word - 1u;
        const uint block = index * 32u + bit;
        // block << CACHING_PAGEBITS over 64 bits.
        const uint low = block << CACHING_PAGEBITS;
        const uint high = CACHING_PAGEBITS == 0u ? 0u : block >> (32u - CACHING_PAGEBITS);
        download_buffer32[store_index * 2u] = low;
        download_buffer32[store_index * 2u + 1u] = high;
    }
}
