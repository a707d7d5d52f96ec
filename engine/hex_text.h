// Text forms of result codes and byte strings used in traces, error texts and log records.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/win32/win32_types.h"

namespace QuarvelBackup {

// The 32-bit result in upper-case hexadecimal, no prefix, no leading zeros ("80040111", "0").
std::string HexResult(HRESULT result);

// Two upper-case hexadecimal digits per byte, no separators.
std::string HexBytes(std::span<const std::uint8_t> bytes);
// The same text appended to `text`.
void AppendHexBytes(std::string& text, std::span<const std::uint8_t> bytes);

}  // namespace QuarvelBackup
