#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace util {

/// `s` in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t \v,
/// other control bytes and invalid UTF-8 as \xNN; valid UTF-8 is kept.
std::string Quote(std::string_view s);

/// `s` with each control byte (below 0x20, and 0x7F) written as \xNN and
/// everything else kept as it is, so that text from a client can go into a
/// log line without starting a line of its own or driving the terminal.
std::string EscapeControls(std::string_view s);

/// Bytes as their decimal values between square brackets: [72 105].
std::string BytesToString(std::span<const uint8_t> bytes);
std::string BytesToString(std::string_view bytes);

/// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
size_t Utf8SequenceLength(std::string_view s, size_t i);

/// `s` with U+FFFD in place of each byte that is not part of a valid UTF-8
/// sequence (as the JSON writer writes such text).
std::string ReplaceInvalidUtf8(std::string_view s);

/// Number of characters (code points; invalid bytes count one each).
size_t Utf8Width(std::string_view s);

/// Appends `s` to `out`, followed (PadRight) or preceded (PadLeft) by spaces
/// up to `width` characters as Utf8Width counts them, so a multi-byte
/// character takes one column. Text wider than `width` is appended whole.
void PadRight(std::string& out, std::string_view s, size_t width);
void PadLeft(std::string& out, std::string_view s, size_t width);

}  // namespace util
