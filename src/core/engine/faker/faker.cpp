/*
 * Checks fake-data templates before they are used. generatorNames cuts a template into the
 * generator names of its tokens, Validate looks each one up in the fakedata registry and accepts
 * only scalar output, and ValidateNumeric adds a shape check, a type check and a trial render.
 * Each step returns the first error it meets, so a message concerns the earliest token that fails.
 */
#include "core/engine/faker/faker.h"

#include "platform/text/text.h"

namespace fen::faker {
namespace {

constexpr std::string_view kScalarTypes[] = {
    "int",    "int8",   "int16", "int32",   "int64",   "uint",   "uint8", "uint16",
    "uint32", "uint64", "float", "float32", "float64", "string", "bool",  "time",
};

bool IsScalar(std::string_view type) {
  for (std::string_view t : kScalarTypes) {
    if (t == type) return true;
  }
  return false;
}

bool IsNumeric(std::string_view type) {
  return IsScalar(type) && type != "string" && type != "bool" && type != "time";
}

}  // namespace

Result<std::vector<std::string>> generatorNames(std::string_view tmpl) {
  std::vector<std::string> names;
  size_t pos = 0;
  for (;;) {
    const size_t open = tmpl.find('{', pos);
    if (open == std::string_view::npos) return names;
    size_t j = open + 1;
    // In "{a{b}c}" the inner closing brace only lowers depth from 2 to 1; the token ends at the
    // last one.
    int64_t depth = 1;
    for (; j < tmpl.size(); j++) {
      if (tmpl[j] == '{') {
        depth++;
      } else if (tmpl[j] == '}') {
        if (depth == 1) break;
        depth--;
      }
    }
    if (j >= tmpl.size()) return Fail(Errorf("unterminated '{' in template %q", tmpl));
    const std::string_view inner = tmpl.substr(open + 1, j - open - 1);
    // Without a colon, find gives npos and substr keeps the whole inner text. "{}" yields an empty
    // name.
    names.emplace_back(inner.substr(0, inner.find(':')));
    pos = j + 1;
  }
}

Status Validate(std::string_view tmpl) {
  Result<std::vector<std::string>> names = generatorNames(tmpl);
  if (!names) return Fail(names.error());
  for (const std::string& name : *names) {
    const fakedata::GeneratorInfo* g = fakedata::Lookup(name);
    if (g == nullptr) {
      return Fail(Errorf("no faker generator named %q (template %q)", name, tmpl));
    }
    if (!IsScalar(g->Type)) {
      return Fail(Errorf("faker generator %q renders a %s, not a single scalar value (template %q)",
                         name, g->Type, tmpl));
    }
  }
  return Ok();
}

Status ValidateNumeric(std::string_view tmpl) {
  if (Status st = Validate(tmpl); !st) return st;
  Result<std::vector<std::string>> names = generatorNames(tmpl);
  if (!names) return Fail(names.error());
  // The brace tests alone would pass "{a} and {b}"; the token count rules it out.
  if (names->size() != 1 || tmpl.size() < 2 || tmpl.front() != '{' || tmpl.back() != '}') {
    return Fail(Errorf(
        "a numeric faker field must be a single generator token with no surrounding text, got %q",
        tmpl));
  }
  const std::string& name = names->front();
  const fakedata::GeneratorInfo* g = fakedata::Lookup(name);
  const std::string_view type = g != nullptr ? g->Type : std::string_view("unknown");
  if (!IsNumeric(type)) {
    return Fail(
        Errorf("faker generator %q renders a %s, not a number (template %q)", name, type, tmpl));
  }
  Faker trial(faker_internal::kTrialSeed);
  Result<std::string> out = trial.Render(tmpl);
  if (!out) return Fail(Errorf("numeric faker template %q cannot render: %w", tmpl, out.error()));
  // A numeric type is not enough: "{number:3,3} }" has one token and ends in a brace, but renders
  // as "3 }".
  Result<double> v = ParseFloat(TrimSpace(*out), 64);
  if (!v) {
    return Fail(
        Errorf("numeric faker template %q renders %q, not a number: %w", tmpl, *out, v.error()));
  }
  return Ok();
}

}  // namespace fen::faker
