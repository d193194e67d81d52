// Compiling small scenario texts for the diagnostics tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/engine/compile/compile.h"
#include "core/engine/compile/load/capture.h"

namespace fen::diagnostics {

// The Config of a scenario text ("type" and "name" are put in front), which must compile
// without an error.
inline std::shared_ptr<const model::Config> MustCompile(const std::string& body) {
  compile::CompileResult r = compile::Compile(
      load::BytesSource{load::NewSourceBuffer("type: fenwold_scenario\nname: t\n" + body, "")});
  std::string issues;
  for (const auto& i : r.Issues) issues += "[" + i.Rule.Code + "] " + i.String() + "\n";
  EXPECT_FALSE(r.hasErrors) << issues;
  EXPECT_NE(r.Config, nullptr) << issues;
  return r.Config;
}

// The Config of a scenario text that may have validation errors (a complete Config is still
// built and analysed).
inline std::shared_ptr<const model::Config> CompileAny(const std::string& body) {
  compile::CompileResult r = compile::Compile(
      load::BytesSource{load::NewSourceBuffer("type: fenwold_scenario\nname: t\n" + body, "")});
  EXPECT_NE(r.Config, nullptr);
  return r.Config;
}

// A writer that refuses every write and counts the attempts.
class FailingWriter : public TextWriter {
 public:
  Status Write(std::string_view text) override {
    ++attempts;
    bytes += text.size();
    return Fail("disk full");
  }
  int attempts = 0;
  size_t bytes = 0;
};

}  // namespace fen::diagnostics
