#pragma once

namespace quill {

// Whether `code` is printable as Go's strconv.IsPrint has it: a letter, mark, number, punctuation or symbol
// (Unicode general categories L, M, N, P, S), or the ASCII space. Private use, unassigned code points,
// surrogates, controls, format characters and every other separator are not.
bool isPrintable(char32_t code);

}  // namespace quill
