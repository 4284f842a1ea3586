// Fixed-width integer names used throughout the foundation library and the server.
#pragma once

#include <cstddef>
#include <cstdint>

using int8 = std::int8_t;
using uint8 = std::uint8_t;
using int16 = std::int16_t;
using uint16 = std::uint16_t;
using int32 = std::int32_t;
using uint32 = std::uint32_t;
using int64 = std::int64_t;
using uint64 = std::uint64_t;

// The context triple (function, source file, line) that every raise and log call takes first.
#define CS_CONTEXT __PRETTY_FUNCTION__, __FILE__, __LINE__
