// Internal to platform/json: re-spacing of JSON text that copies strings and numbers
// byte for byte (Go's json.Indent and json.Compact).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace fen::json::internal {

struct ReformatOptions {
  bool indenting = false;
  std::string_view prefix;
  std::string_view indent;
  bool escape = false;               // '<' '>' '&' U+2028 U+2029 inside strings become \u escapes
  size_t base_depth = 0;             // nesting level the value starts at (for Writer::Raw)
  bool keep_trailing_space = false;  // json.Indent copies white space after the value
};

// Appends src, exactly one JSON value with optional white space around it, re-spaced.
// On a syntax error *out may hold a partial result and the SyntaxError is returned.
Status Reformat(std::string_view src, const ReformatOptions& options, std::string* out);

}  // namespace fen::json::internal
