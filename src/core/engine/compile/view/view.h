// The scenario view: a read-only, name-resolved picture of one compiled scenario for editors
// and tools. Every index of the model is replaced by the name it stands for, entity types,
// states, events, actions and fields carry their place in the YAML text when a source map
// is given, and each entity type carries the words its event log entries can be filtered by.
//
//   Result<std::shared_ptr<const ScenarioModel>> v =
//       BuildScenarioModel(cfg, ModelFormAuthored, &source_map);
//   std::string json = ScenarioModelJSON(**v, "  ");
//
// The view shares the Config's records (it holds the Config) instead of copying them, so it
// stays valid as long as the view lives. Two forms: as authored (rows as written, an update
// of a reference as one "update_reference" action) and as compiled (normalised rows, the
// actions after desugaring). Building reads the Config only; views of one Config may be
// built on several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/engine/compile/provenance/provenance.h"
#include "core/engine/model/config.h"
#include "platform/errors/errors.h"

namespace fen::json {
class Writer;
}

namespace fen::load {

// Which form of the scenario the view shows: as authored (0), or as the engine runs it.
using ModelForm = int64_t;
inline constexpr ModelForm ModelFormAuthored = 0;
inline constexpr ModelForm ModelFormCompiled = 1;

using OptPosition = std::optional<provenance::Position>;  // absent when unknown

struct ModelRef {
  std::string Name;
  std::string Entity;  // empty when the slot does not resolve
  bool Unresolved = false;
};

struct ModelField {
  std::string Name;
  std::string Category;  // a field category word, or "family"
  std::string Type;      // "int", "float", "timestamp", "family" or "string"
  std::string FilterType;
  std::vector<std::string> Values;  // taxonomy fields: the values in byte order
  std::string Func;                 // the strategy word; timestamps: the trigger
  std::string Init;                 // catalog fields: the catalog
  std::string InheritedFrom;
  OptPosition Position;
};

struct ModelCondition {
  std::string Field;
  std::string Operator;
  std::string Value;
};

struct ModelAction {
  std::string Type;
  std::string State;
  std::string Entity;
  std::string Field;
  std::string Operator;
  std::string Value;
  std::string Target;
  std::string TargetEntity;
  std::string Reference;
  std::string Message;
  bool Unresolved = false;
  OptPosition Position;
};

struct ModelEvent {
  std::string Name;
  std::vector<ModelCondition> Conditions;
  std::vector<ModelAction> Actions;
  OptPosition Position;
};

struct ModelState {
  std::string Name;
  std::string Description;
  bool Terminal = false;
  std::vector<ModelEvent> Events;
  std::vector<std::span<const double>> Probabilities;  // rows of the Config
  std::span<const int64_t> AgeKeys;
  std::string PolicyTable;
  std::string PolicySelector;
  OptPosition Position;
  // One per row shown, when a source map was given (an entry is absent when unknown).
  std::optional<std::vector<OptPosition>> ProbabilityPositions;
};

struct ModelEntity {
  std::string Name;
  std::string Kind;  // "child" with reference slots, else "root"
  bool Passive = false;
  std::string LoadFile;
  std::string InitState;
  bool InitStateUnresolved = false;
  std::shared_ptr<const model::SpawnPolicy> Spawn;
  std::vector<ModelRef> References;
  std::vector<ModelField> Fields;
  std::vector<ModelState> States;
  std::vector<std::string> ActionTypes;  // sorted, each once
  std::vector<std::string> EventNames;   // sorted, each once
  OptPosition Position;
};

struct ScenarioModel {
  std::shared_ptr<const model::Config> Config;  // what the view points into
  std::string Name;
  std::shared_ptr<const model::Metadata> Metadata;
  std::shared_ptr<const model::TimingConfig> Timing;
  // "clock", "order", "update", "wake_queue", "work" and the regime's words.
  std::vector<std::pair<std::string, std::string>> Scheduling;
  const model::NameMap<model::TaxonomyDefinition>* Taxonomy = nullptr;
  const model::NameMap<std::shared_ptr<const model::Catalog>>* Catalogs = nullptr;
  const model::NameMap<std::shared_ptr<const model::AssetSpec>>* Assets = nullptr;
  const std::vector<std::shared_ptr<const model::PolicyTable>>* PolicyTables = nullptr;
  std::vector<model::Relation> Relations;  // a copy of the plan's
  std::vector<ModelEntity> Entities;
};

// The view of cfg in the given form, with positions from source when given. Fails only
// without a Config: "building scenario model: nil config". Reads cfg only.
[[nodiscard]] Result<std::shared_ptr<const ScenarioModel>> BuildScenarioModel(
    std::shared_ptr<const model::Config> cfg, ModelForm form,
    const provenance::SourceMap* source = nullptr);

// The view as one JSON object: keys marked "always" written even when empty (an empty list
// as []), the others left out when empty, false, 0 or absent.
void WriteJSON(json::Writer& w, const ScenarioModel& m);
// The same as text, indented with indent per level (compact when empty).
[[nodiscard]] Result<std::string> ScenarioModelJSON(const ScenarioModel& m,
                                                    const std::string& indent = "");

}  // namespace fen::load
