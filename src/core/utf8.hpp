// UTF-8 text: decoding one sequence at a time, with the boundaries of
// ill-formed input as the Unicode standard draws them (each maximal
// ill-formed subpart counts once), and the few character properties the
// system needs. Every walk over UTF-8 text goes through here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace drovane::utf8 {

// The first sequence of some text.
struct Decoded {
  char32_t rune = 0;      // the code point; 0 when !valid
  std::size_t size = 0;   // bytes taken: the sequence, or its maximal ill-formed subpart (at least 1)
  bool valid = false;     // a well-formed sequence (no surrogate, over-long form or value past U+10FFFF)
};

// Decodes the sequence at the start of s, which must not be empty.
Decoded DecodeFirst(std::string_view s);

// The code points of s; nullopt when s is not well-formed UTF-8.
std::optional<std::u32string> Decode(std::string_view s);

// s with every maximal ill-formed subpart replaced by U+FFFD.
std::string ReplaceIllFormed(std::string_view s);

// A byte that continues a sequence (10xxxxxx) rather than starting one.
inline bool IsContinuationByte(char b) { return (static_cast<unsigned char>(b) & 0xC0) == 0x80; }

// The code point in UTF-8.
void Append(std::string& out, char32_t rune);

// Simple (one-to-one) case mappings.
char32_t ToUpper(char32_t rune);
char32_t ToLower(char32_t rune);

// A letter, mark, number, punctuation or symbol: what prints as itself and
// is not a blank or a control or format character.
bool IsGraphic(char32_t rune);

}  // namespace drovane::utf8
