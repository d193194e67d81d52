/*
 * Copies parsed JSON values into typed fields, with one getter for each target type. The numeric
 * getters share getNumber, which parses the number's text straight into the wanted type. Failures
 * are built by UnmarshalTypeError, and the target is assigned only after the checks pass, so a
 * failed call leaves it unchanged.
 */
#include "platform/json/fields.h"

#include <charconv>
#include <cmath>

#include "platform/text/text.h"

namespace fen::json {

namespace {

const char* kindWord(Value::Kind k) {
  switch (k) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kNumber:
      return "number";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kArray:
      return "array";
    case Value::Kind::kObject:
      return "object";
  }
  return "value";
}

template <class T>
Status getNumber(const Value& v, std::string_view field, std::string_view type, T& out) {
  if (v.IsNull()) return Ok();
  if (v.kind != Value::Kind::kNumber) return Fail(UnmarshalTypeError(v, field, type));
  T n{};
  const char* end = v.text.data() + v.text.size();
  auto [p, ec] = std::from_chars(v.text.data(), end, n);
  // The whole text must be used up. For int64, "1.5" stops at the point and "1e3" at the e, so
  // both fail, as does a value out of range. For uint64 a minus sign is already an error.
  if (ec != std::errc() || p != end) return Fail(UnmarshalTypeError(v, field, type));
  out = n;
  return Ok();
}

}  // namespace

Error UnmarshalTypeError(const Value& v, std::string_view field, std::string_view type) {
  std::string what = kindWord(v.kind);
  // A number shows its own text, since the kind alone would not tell why 1.5 does not fit an
  // int64.
  if (v.kind == Value::Kind::kNumber) what = "number " + v.text;
  return Errorf("json: cannot unmarshal %s into Go struct field %s of type %s", what, field, type);
}

Status GetInt(const Value& v, std::string_view field, int64_t& out) {
  return getNumber(v, field, "int64", out);
}

Status GetUint(const Value& v, std::string_view field, uint64_t& out) {
  return getNumber(v, field, "uint64", out);
}

Status GetFloat(const Value& v, std::string_view field, double& out) {
  double d = 0;
  if (Status st = getNumber(v, field, "float64", d); !st) return st;
  // getNumber succeeds on null and leaves d at 0, so without this return a null would overwrite
  // the field with 0.
  if (v.IsNull()) return Ok();
  // from_chars reads "inf" and "nan", which are no JSON numbers; the parser never yields
  // them, but callers count on a finite value.
  if (!std::isfinite(d)) return Fail(UnmarshalTypeError(v, field, "float64"));
  out = d;
  return Ok();
}

Status GetBool(const Value& v, std::string_view field, bool& out) {
  if (v.IsNull()) return Ok();
  if (v.kind != Value::Kind::kBool) return Fail(UnmarshalTypeError(v, field, "bool"));
  out = v.b;
  return Ok();
}

Status GetString(const Value& v, std::string_view field, std::string& out) {
  if (v.IsNull()) return Ok();
  if (v.kind != Value::Kind::kString) return Fail(UnmarshalTypeError(v, field, "string"));
  out = v.text;
  return Ok();
}

Status WantKind(const Value& v, Value::Kind kind, std::string_view field, std::string_view type) {
  // Unlike the getters, this has no exception for null, so a null passes only if kNull is asked
  // for.
  if (v.kind != kind) return Fail(UnmarshalTypeError(v, field, type));
  return Ok();
}

}  // namespace fen::json
