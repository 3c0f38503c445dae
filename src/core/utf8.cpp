/*
 * Turns UTF-8 bytes into code points and back, one sequence at a time, and keeps no state between
 * calls. DecodeFirst does all the checking: Decode gives up at the first invalid result, while
 * ReplaceIllFormed writes a marker and goes on. Both then drop as many bytes as DecodeFirst
 * reports, which is at least 1, so their loops end. Case mappings and character classes come from
 * the tables of utf8proc.
 */
#include "core/utf8.hpp"

#include <utf8proc.h>

namespace drovane::utf8 {

Decoded DecodeFirst(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  unsigned char b = s[0];
  if (b < 0x80) return {b, 1, true};
  // Length of the sequence that this lead byte starts, and the range its
  // second byte must fall in (the well-formed byte sequences of UTF-8).
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b == 0xE0) {
    len = 3;
    // With a second byte below A0 the value would be under U+0800, which has a two-byte form.
    lo = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    len = 3;
  } else if (b == 0xED) {
    len = 3;
    // ED A0 and up would give the surrogates, U+D800 to U+DFFF.
    hi = 0x9F;
  } else if (b == 0xF0) {
    len = 4;
    // F0 8F and below would give values under U+10000, which fit in three bytes.
    lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    len = 4;
  } else if (b == 0xF4) {
    len = 4;
    // F4 90 would already be U+110000.
    hi = 0x8F;
  }
  // A stray continuation byte, C0, C1 or F5 to FF: no sequence starts so, and the byte counts
  // alone.
  if (len == 0) return {0, 1, false};
  std::size_t j = 1;
  // j counts the bytes accepted so far. E2 82 41 stops with j at 2, so 41 is decoded afresh by the
  // next call; ED A0 80 stops at 1.
  if (j < n && s[j] >= lo && s[j] <= hi) {
    ++j;
    while (j < len && j < n && s[j] >= 0x80 && s[j] <= 0xBF) ++j;
  }
  if (j != len) return {0, j, false};
  // The mask keeps the payload bits of the lead byte. For E2 82 AC it is 0x0F, and the value grows
  // from 2 to 0x82 to 0x20AC.
  char32_t rune = b & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) rune = (rune << 6) | (s[k] & 0x3F);
  return {rune, len, true};
}

std::optional<std::u32string> Decode(std::string_view s) {
  std::u32string out;
  // A code point takes at least one byte, so this is enough for the whole result.
  out.reserve(s.size());
  while (!s.empty()) {
    Decoded d = DecodeFirst(s);
    if (!d.valid) return std::nullopt;
    out.push_back(d.rune);
    s.remove_prefix(d.size);
  }
  return out;
}

std::string ReplaceIllFormed(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Decoded d = DecodeFirst(s);
    if (d.valid) {
      out.append(s.substr(0, d.size));
    } else {
      out.append(kReplacement);
    }
    s.remove_prefix(d.size);
  }
  return out;
}

// Picks the shortest form by range: U+20AC becomes E2 82 AC. The value is not checked, so the
// caller must pass a code point that UTF-8 can carry.
void Append(std::string& out, char32_t rune) {
  if (rune < 0x80) {
    out.push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

char32_t ToUpper(char32_t rune) {
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(rune)));
}

char32_t ToLower(char32_t rune) {
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(rune)));
}

bool IsGraphic(char32_t rune) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(rune))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    // Separators (the plain space too), control, format, surrogate, private-use and unassigned
    // code points.
    default:
      return false;
  }
}

}  // namespace drovane::utf8
