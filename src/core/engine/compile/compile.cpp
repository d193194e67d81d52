/*
 * Runs the compile passes in order and gathers their findings in one list. The loader's Config is
 * what validation and the seed check work on, so both are skipped when there is none. Model takes
 * a shorter way: it resolves and builds the text, then makes the view without either check.
 */
#include "core/engine/compile/compile.h"

#include <iterator>
#include <utility>

#include "core/engine/compile/view/view.h"
#include "core/engine/compile/validate/validate.h"
#include "core/engine/seed/seedcheck.h"

namespace fen::compile {

namespace {

void append(issue::IssueList* to, issue::IssueList from) {
  to->insert(to->end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

CompileResult Compile(const load::ConfigSource& source, const load::LoadOptions& options) {
  load::LoadOptions resolved = options;
  // Settled before loading, so that the whole load uses one logger.
  if (resolved.logger == nullptr) resolved.logger = log::Default();
  load::LoadResult loaded = load::LoadConfig(source, resolved);
  CompileResult out;
  out.Issues = std::move(loaded.Issues);
  if (loaded.Config != nullptr) {
    append(&out.Issues,
           validate::ValidateConfig(*loaded.Config, &loaded.Source, &loaded.unresolvedKeys,
                                    loaded.Extent));
    append(&out.Issues, seed::ValidateSeeds(*loaded.Config, source, resolved.Files()));
  }
  // Moved only now, because both checks above still read through loaded.Config.
  out.Config = std::move(loaded.Config);
  out.hasErrors = issue::HasErrors(out.Issues);
  return out;
}

Result<std::shared_ptr<const load::ScenarioModel>> Model(std::string_view bytes, std::string dir,
                                                         ModelForm form) {
  load::Resolved resolved = load::ResolveSource(bytes, std::move(dir));
  if (!resolved.Builder.has_value()) return Fail("compile model: config does not parse");
  // The view is built from the resulting Config even when the build failed.
  load::BuildResult built = resolved.Builder->Build();
  return load::BuildScenarioModel(std::move(built.Config), form, &resolved.Builder->source);
}

}  // namespace fen::compile
