// Reading a parsed tree into a record field by field, as the files' other readers do: a null
// leaves the field as it is, and a value of another type fails with
// "json: cannot unmarshal KIND into Go struct field FIELD of type TYPE" (KIND "number 1.5" for
// a number, else the value's kind: "null", "bool", "string", "array", "object").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/json/json.h"

namespace fen::json {

Error UnmarshalTypeError(const Value& v, std::string_view field, std::string_view type);

[[nodiscard]] Status GetInt(const Value& v, std::string_view field, int64_t& out);    // int64
[[nodiscard]] Status GetUint(const Value& v, std::string_view field, uint64_t& out);  // uint64
// float64; a finite value only.
[[nodiscard]] Status GetFloat(const Value& v, std::string_view field, double& out);
[[nodiscard]] Status GetBool(const Value& v, std::string_view field, bool& out);
[[nodiscard]] Status GetString(const Value& v, std::string_view field, std::string& out);
// v must be of kind (a null too fails): type names the Go type in the message.
[[nodiscard]] Status WantKind(const Value& v, Value::Kind kind, std::string_view field,
                              std::string_view type);

}  // namespace fen::json
