// Fake-data generation: a seeded generator that expands templates, and the registry of named
// generators a template can call.
//
//   fakedata::Generator gen(42);                       // 0: a seed from secure random bytes
//   Result<std::string> s = gen.Expand("{firstname} <{email}> #{number:1,99}");
//
// Template syntax:
//   - every "#" becomes a random decimal digit and every "?" a random letter (A-Z, a-z),
//     anywhere in the template, inside tokens too; when the text then begins with "0", that
//     first character becomes a random digit from 1 to 8;
//   - "{...}" up to the matching "}" (nested braces count) is a token: a generator name,
//     optionally followed by ":" and comma-separated arguments (blanks around each argument
//     are ignored). A known generator's token becomes its value in text form (integers in
//     decimal, floats in the shortest form that reads back exactly, booleans as true/false,
//     lists as "[a b c]"); a token naming no generator stays as it is, braces included;
//   - an unterminated "{" leaves the rest of the text as it is, and so does a stray "}".
//   - a generator that refuses its arguments fails the whole expansion.
//
// The generator names, their arguments and output types are part of the scenario language:
// they are listed in docs/fake-data.md, and the registry's table is the one place they are
// declared. A seed gives the same values on every run and machine: draws go through the
// platform's own xoshiro256++ generator and integer arithmetic, never a standard-library
// distribution.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/random/random.h"

namespace fen::fakedata {

// One generator of the registry.
struct GeneratorInfo {
  std::string_view Name;     // lower-case, as written in templates
  std::string_view Type;     // output type word: "string", "int", "float64", "bool", "time",
                             // or "[]string" for a list
  std::string_view Args;     // the argument synopsis, e.g. "[min,max]"; empty for none
  std::string_view Example;  // a token as written in a template
  std::string_view Summary;  // one line for the documentation
};

// Every generator, sorted by name. Allocates nothing.
std::span<const GeneratorInfo> Generators();

// The generator of that exact name, or nullptr. Allocates nothing.
const GeneratorInfo* Lookup(std::string_view name);

// A generator of fake values. Safe to share between threads: Expand holds the generator's
// lock for one whole expansion, so concurrent expansions are safe but their order, and with
// it which thread sees which values, is not reproducible.
class Generator {
 public:
  // seed 0 asks for a seed from the secure random source.
  explicit Generator(uint64_t seed);
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;

  // The template expanded. On a thread with an installed random source
  // (random::random_internal::ScopedSource, for repeatable runs) the draws come from that
  // source instead of the generator's own. Allocates only the result (and, for a token longer than 256
  // bytes with "#" or "?" in it, one scratch text).
  [[nodiscard]] Result<std::string> Expand(std::string_view tmpl);

  // Appends the expansion to *out; on failure *out is left as it was.
  [[nodiscard]] Status ExpandAppend(std::string_view tmpl, std::string* out);

  // The seed the generator was made from (after seed 0 was replaced).
  uint64_t seed() const { return seed_; }

 private:
  uint64_t seed_;
  std::mutex mu_;
  random::Rng rng_;  // guarded by mu_
};

}  // namespace fen::fakedata
