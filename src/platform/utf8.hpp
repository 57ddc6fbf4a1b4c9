#pragma once
// UTF-8 checks for bytes that come from outside (process output, container logs, HTTP bodies).
#include <string>
#include <string_view>

namespace tarquen::platform {

// Strict UTF-8: no overlong forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Valid UTF-8 with every invalid sequence replaced by U+FFFD, one replacement per maximal subpart (the
// longest prefix of a well-formed sequence, or a single byte when no such prefix exists), as recommended
// by the Unicode Standard (§3.9) and done by the WHATWG decoder.
std::string to_utf8_lossy(std::string_view bytes);

// Removes leading and trailing white space: the characters with the Unicode White_Space property
// (ASCII tab, line feed, vertical tab, form feed, carriage return and space, plus U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Bytes that are not valid UTF-8 are never
// white space. The result is a view into `text`.
std::string_view trim_whitespace(std::string_view text);

}  // namespace tarquen::platform
