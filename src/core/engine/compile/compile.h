// The compiler's entry: scenario source in, compiled Config and every finding out.
//
//   compile::CompileResult r = compile::Compile(load::FileSource{"shop.yaml"});
//   for (const issue::ValidationIssue& i : r.Issues) ...   // loader, validation, seed files
//   if (!r.hasErrors) use(r.Config);
//
// Compile never fails with an error value: every problem, from an unreadable file to an
// unresolved name, is an issue. It keeps no state between calls and may run on many threads
// at once; each call builds its own Config.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/engine/compile/issue/issue.h"
#include "core/engine/compile/load/loadconfig.h"
#include "core/engine/compile/view/view.h"
#include "core/engine/model/config.h"
#include "platform/errors/errors.h"

namespace fen::compile {

struct CompileResult {
  // Absent when none could be built; a partial Config after a failed build is returned like
  // a complete one (hasErrors tells whether to use it). Shared read-only: nothing writes
  // through it but the two rewrites of load::ConfigRewrites.
  std::shared_ptr<const model::Config> Config;
  // The load issues, then the validation issues, then the seed-file issues.
  issue::IssueList Issues;
  bool hasErrors = false;
};

// LoadConfig; then, when a Config came back, ValidateConfig and ValidateSeeds. Every file is
// read through options' reader, and every notice goes to options' logger (resolved once, at
// the start), so compiles on many threads share no hidden state.
CompileResult Compile(const load::ConfigSource& source, const load::LoadOptions& options = {});

// The two forms of the scenario view: as authored, or as the engine runs it.
using load::ModelForm;
using load::ModelFormAuthored;
using load::ModelFormCompiled;

// The scenario view of a text (load::BuildScenarioModel), with positions from the text's
// source map, built without validation: a scenario that fails to build still gives the view
// of its partial Config. Fails only with "compile model: config does not parse" when the
// text does not decode.
Result<std::shared_ptr<const load::ScenarioModel>> Model(std::string_view bytes, std::string dir,
                                                         ModelForm form);

}  // namespace fen::compile
