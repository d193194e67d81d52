// Passes 14 and 15: fields drawn from fake-data templates and from asset albums, so that
// creating an entity never meets a template it cannot render or an album it cannot find.
#include <string>

#include "core/engine/compile/validate/checks.h"
#include "core/engine/compile/validate/passes.h"
#include "core/engine/faker/faker.h"

namespace fen::validate {

namespace rules = issue::rules;
using issue::ForPath;

namespace {}  // namespace

issue::IssueList validateFakerTemplates(const model::Config& cfg) {
  issue::IssueList out;
  for (const auto& sm : cfg.StateMachines) {
    if (sm == nullptr) continue;
    for (const model::Field& f : sm->Fields) {
      const std::string_view trimmed = TrimSpace(f.Template);
      if (f.Func != "faker") {
        if (!trimmed.empty())
          out.push_back(ForPath(rules::A7a, fieldPath(*sm, f), sm->Name, f.Name));
        continue;
      }
      if (trimmed.empty()) {
        out.push_back(ForPath(rules::A7b, fieldPath(*sm, f), sm->Name, f.Name));
        continue;
      }
      // The checks see the template as written: surrounding blanks are text of the template.
      Status st = Ok();
      switch (f.ValueType) {
        case model::ValueTypeEnum::kFloat:
          st = faker::ValidateNumeric(f.Template);
          break;
        case model::ValueTypeEnum::kDimension:
          st = faker::Validate(f.Template);
          break;
        default:
          out.push_back(ForPath(rules::A7d, fieldPath(*sm, f), sm->Name, f.Name));
          continue;
      }
      if (!st) out.push_back(ForPath(rules::A7c, fieldPath(*sm, f), sm->Name, f.Name, st.error()));
    }
  }
  return out;
}

issue::IssueList validateAssetAlbums(const model::Config& cfg) {
  issue::IssueList out;
  for (const auto& sm : cfg.StateMachines) {
    if (sm == nullptr) continue;
    for (const model::Field& f : sm->Fields) {
      if (f.Func != "asset") {
        if (!f.Album.empty())
          out.push_back(ForPath(rules::A8a, fieldPath(*sm, f), sm->Name, f.Name));
        continue;
      }
      if (f.ValueType != model::ValueTypeEnum::kDimension) {
        out.push_back(ForPath(rules::A8d, fieldPath(*sm, f), sm->Name, f.Name));
      } else if (f.Album.empty()) {
        out.push_back(ForPath(rules::A8b, fieldPath(*sm, f), sm->Name, f.Name));
      } else if (!cfg.Assets.contains(f.Album)) {
        out.push_back(ForPath(rules::A8c, fieldPath(*sm, f), sm->Name, f.Name, f.Album));
      }
    }
  }
  return out;
}

}  // namespace fen::validate
