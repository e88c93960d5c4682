#pragma once
#include <cstddef>
#include <cstdint>

// SHA-1 of one message. Used only to derive symbol identifiers, never for security.
void sha1(const void* data, size_t size, uint8_t digest[20]);
