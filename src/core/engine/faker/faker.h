// Fake-data templates of "faker" fields: rendering at entity creation and the checks a
// scenario's templates pass at compile time.
//
// A template is text with brace tokens naming generators of the fake-data registry
// ("{name} <{email}>", "{number:1,10}"); the syntax and the generator names are those of
// platform/fakedata.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/fakedata/fakedata.h"

namespace fen::faker {

// A fake-data generator for templates. Render may be called from several threads at once;
// the generator serialises its draws, so renders are safe but their order is not
// reproducible across threads.
class Faker {
 public:
  // seed 0 asks for a seed from secure random bytes.
  explicit Faker(uint64_t seed) : gen(std::make_unique<fakedata::Generator>(seed)) {}

  // The template expanded; fails when a generator refuses its arguments (the facility's
  // error, unchanged). Allocates only the result.
  [[nodiscard]] Result<std::string> Render(std::string_view tmpl) { return gen->Expand(tmpl); }

 private:
  std::unique_ptr<fakedata::Generator> gen;  // never null; its own lock guards its draws
};

// The generator names of the template's tokens, in template order: each "{" up to its
// matching "}" (nested braces count), the name being the inner text up to its first ":".
// Text outside tokens, a stray "}" included, is ignored. Fails with
// "unterminated '{' in template %q".
[[nodiscard]] Result<std::vector<std::string>> generatorNames(std::string_view tmpl);

// Every token names a known generator whose output is a single scalar value. A template
// without tokens is valid. Pure; allocates the names.
[[nodiscard]] Status Validate(std::string_view tmpl);

// Validate, then: the template is one token and nothing else, its generator's output is a
// number, and a trial render (with a fixed seed, so a scenario's result never changes from
// one compile to the next) parses as a 64-bit float once trimmed of white space.
[[nodiscard]] Status ValidateNumeric(std::string_view tmpl);

namespace faker_internal {
// The seed of ValidateNumeric's trial render.
inline constexpr uint64_t kTrialSeed = 0x7e3a1c55d0f4b962ULL;
}  // namespace faker_internal

}  // namespace fen::faker
