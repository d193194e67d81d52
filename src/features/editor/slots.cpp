/*
 * Finds what kind of name belongs under a cursor, lists the names that fit there and locates where
 * a name is declared. The kind word in a Slot links the three steps: SlotAt sets it from the key
 * of the line, and CandidatesForSlot and DefinitionForSlot branch on it, so a kind renamed in one
 * place has to be renamed where it is read. Fixed word lists come from the tables here, other
 * names from the view. Nothing is kept between calls.
 */
#include "features/editor/slots.h"

#include <algorithm>

#include "core/engine/compile/load/loadconfig.h"
#include "platform/json/json.h"

namespace fen::editor {

namespace {

// The order of the words in these tables is the order in which they are offered.
constexpr std::string_view kActionTypes[] = {"transition",    "update",       "new_entity",
                                             "set_reference", "emit_message", "set_next_wake",
                                             "for_each",      "aggregate",    "passivate"};
constexpr std::string_view kConditionOperators[] = {"is", "is_not", "atLeast", "atMost"};
constexpr std::string_view kUpdateOperators[] = {"set", "add", "subtract"};
constexpr std::string_view kFieldStrategies[] = {"default", "random",       "faker",
                                                 "inherit", "from_catalog", "asset"};
constexpr std::string_view kTimestampTriggers[] = {"create", "enter"};

// N is deduced from the table, so a word can be added without changing a count.
template <size_t N>
void AddWords(std::vector<CompletionItem>* out, const std::string_view (&words)[N],
              std::string_view kind, std::string_view detail) {
  for (std::string_view w : words) {
    out->push_back(CompletionItem{std::string(w), std::string(kind), std::string(detail)});
  }
}

// Compares names exactly and takes the first match. The pointer leads into the view and is valid
// only as long as the view's list is unchanged.
const load::ModelEntity* EntityNamed(const load::ScenarioModel& view, std::string_view name) {
  for (const load::ModelEntity& e : view.Entities) {
    if (e.Name == name) return &e;
  }
  return nullptr;
}

// A missing position or a line below 1 counts as not found, so Found comes with a line of at least
// 1.
Definition At(const load::OptPosition& pos) {
  if (!pos || pos->Line < 1) return Definition{};
  return Definition{pos->Line, pos->Col, true};
}

}  // namespace

void WriteJSON(json::Writer& w, const CompletionItem& c) {
  w.BeginObject();
  w.Key("label").String(c.Label);
  w.Key("kind").String(c.Kind);
  if (!c.Detail.empty()) w.Key("detail").String(c.Detail);
  w.EndObject();
}

Slot SlotAt(const provenance::Index& index, int64_t line, int64_t col, int64_t byte) {
  const provenance::Element* e = index.Resolve(static_cast<int>(line), static_cast<int>(col));
  if (e == nullptr) return Slot{};
  // Line and column pick the element; the byte offset then picks the row inside it.
  const provenance::DetailHit hit = e->ResolveDetail(byte);
  if (!hit.Found) return Slot{};
  const provenance::DetailField& row = hit.Rows[static_cast<size_t>(hit.Active)];
  const std::string& key = row.Key;
  Slot s;
  // The flags say which context the kind needs: "state" keeps the owning machine and the written
  // value, "entity" the value alone, the word-list kinds neither.
  auto with = [&](const char* kind, bool machine, bool value) {
    s.Kind = kind;
    if (machine) s.Machine = e->Machine();
    if (value) s.Value = row.Value;
    return s;
  };
  if (key == "on") return with("on", false, false);
  if (key == "func") return with("func", false, false);
  if (key == "type") return with("actiontype", false, false);
  if (key == "album") return with("album", false, false);
  if (key == "field") return with("field", true, true);
  if (key == "state") return with("state", true, true);
  if (key == "entity") return with("entity", false, true);
  if (key == "target" || key == "reference") return with("reference", true, true);
  if (key == "message") return with("message", true, true);
  if (key == "operator") {
    // One key, two word lists: in an action it takes set, add or subtract; in an element of
    // another concept, a condition operator.
    return with(e->Concept == "action" ? "update_operator" : "condition_operator", false, false);
  }
  return Slot{};
}

// Uses only the element index, not the builder, so a slot can be found in a text that does not
// build.
Slot ResolveSlotAt(const load::SourceBuffer& buffer, int64_t line, int64_t col, int64_t byte) {
  const load::Resolved resolved = load::ResolveSource(buffer.Bytes(), buffer.Dir());
  return SlotAt(resolved.Elements, line, col, byte);
}

std::vector<CompletionItem> CandidatesForSlot(std::string_view kind, std::string_view machine,
                                              std::string_view /*value*/,
                                              const load::ScenarioModel* view) {
  std::vector<CompletionItem> out;
  if (kind == "on") {
    AddWords(&out, kTimestampTriggers, "on", "timestamp trigger");
    return out;
  }
  if (kind == "func") {
    AddWords(&out, kFieldStrategies, "func", "field strategy");
    for (CompletionItem& c : out) {
      // Matched by label, so the table can be reordered.
      if (c.Label == "inherit") c.Detail = "same-name non-catalog field through a reference (K4)";
    }
    return out;
  }
  if (kind == "album") {
    if (view == nullptr || view->Assets == nullptr) return out;
    std::vector<std::string> names;
    for (const auto& [name, spec] : *view->Assets) names.push_back(name);
    // Sorted so that the order offered does not depend on how the container iterates.
    std::sort(names.begin(), names.end());
    for (std::string& n : names)
      out.push_back(CompletionItem{std::move(n), "album", "asset album"});
    return out;
  }
  if (kind == "actiontype") {
    AddWords(&out, kActionTypes, "actiontype", "action type");
    return out;
  }
  if (kind == "update_operator") {
    AddWords(&out, kUpdateOperators, "update_operator", "update operator");
    return out;
  }
  if (kind == "condition_operator") {
    AddWords(&out, kConditionOperators, "condition_operator", "condition operator");
    return out;
  }
  // From here on names come from the view, so it must exist; the fixed lists above are answered
  // without one.
  if (kind.empty() || view == nullptr) return out;
  if (kind == "entity") {
    for (const load::ModelEntity& e : view->Entities) {
      out.push_back(CompletionItem{e.Name, "entity", "state machine"});
    }
    return out;
  }
  // Turning away other kinds here lets the last else below stand for "reference" alone.
  if (kind != "field" && kind != "state" && kind != "message" && kind != "reference") return out;
  const load::ModelEntity* e = EntityNamed(*view, machine);
  if (e == nullptr) return out;
  if (kind == "field") {
    for (const load::ModelField& f : e->Fields) {
      out.push_back(CompletionItem{f.Name, "field", "field of " + e->Name});
    }
  } else if (kind == "state") {
    for (const load::ModelState& s : e->States) {
      out.push_back(CompletionItem{s.Name, "state", "state of " + e->Name});
    }
  } else if (kind == "message") {
    for (const std::string& n : e->EventNames) {
      out.push_back(CompletionItem{n, "message", "message of " + e->Name});
    }
  } else {
    for (const load::ModelRef& r : e->References) {
      out.push_back(CompletionItem{r.Name, "reference", "reference of " + e->Name});
    }
  }
  return out;
}

Definition DefinitionForSlot(std::string_view kind, std::string_view machine,
                             std::string_view value, const load::ScenarioModel* view) {
  if (kind.empty() || value.empty() || view == nullptr) return Definition{};
  if (kind == "entity") {
    // For an entity type the value is itself the name to look up; the machine is ignored.
    const load::ModelEntity* e = EntityNamed(*view, value);
    return e != nullptr ? At(e->Position) : Definition{};
  }
  if (kind != "field" && kind != "state") return Definition{};
  const load::ModelEntity* e = EntityNamed(*view, machine);
  if (e == nullptr) return Definition{};
  if (kind == "field") {
    for (const load::ModelField& f : e->Fields) {
      if (f.Name == value) return At(f.Position);
    }
    return Definition{};
  }
  for (const load::ModelState& s : e->States) {
    // The result is still not found if the state has no position, even though its name matches.
    if (s.Name == value) return At(s.Position);
  }
  return Definition{};
}

}  // namespace fen::editor
