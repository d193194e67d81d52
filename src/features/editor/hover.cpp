/*
 * Turns a cursor position into a title, a one-line detail and a breadcrumb path.
 * ResolveEditContext indexes the text and builds a configuration from it, then hands both to
 * DescribeAt, which finds the element under the cursor. Title and breadcrumbs need only that
 * element; Detail also needs the configuration and is empty without one. The result holds copies,
 * so it may outlive the index and the configuration.
 */
#include "features/editor/hover.h"

#include <string_view>

#include "core/engine/compile/load/loadconfig.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace fen::editor {

namespace {

// Changes only a first letter from a to z: "init state" becomes "Init state", "_hidden" stays as
// it is.
std::string TitleWord(std::string label) {
  if (!label.empty() && label[0] >= 'a' && label[0] <= 'z') {
    label[0] = static_cast<char>(label[0] - 'a' + 'A');
  }
  return label;
}

// "1 word" or "%d words".
std::string CountText(size_t n, std::string_view word) {
  // Zero takes the plural, as in "0 events"; the word must be one whose plural just adds an s.
  if (n == 1) return Sprintf("1 %s", word);
  return Sprintf("%d %ss", n, word);
}

std::string Title(const provenance::Element& e, const std::string& word) {
  // Position comes before concept: an element with an index is titled like "Condition 0". Events
  // and fields reach their quoted titles below only with a negative index, though they are written
  // as list items.
  if (e.Index >= 0) return Sprintf("%s %d", word, e.Index);
  const std::string_view c = e.Concept;
  if (c == "event") return Sprintf("Event %q", e.Event());
  if (c == "state") return Sprintf("State %q", e.State());
  if (c == "machine") return Sprintf("State machine %q", e.Machine());
  if (c == "metadata") {
    if (e.Name.empty() || e.Name == "metadata") return "Scenario metadata";
    return "Metadata: " + e.Name;
  }
  if (c == "field" || c == "taxonomy" || c == "reference") return Sprintf("%s %q", word, e.Name);
  return word;
}

std::string Detail(const provenance::Element& e, const model::Config* cfg) {
  if (cfg == nullptr) return "";
  const std::string_view c = e.Concept;
  // May be null, since the configuration can be partial; each branch below that reads sm checks it
  // first.
  const model::StateMachine* sm = cfg->GetStateMachine(e.Machine());
  if (c == "machine") {
    if (sm == nullptr) return "";
    return Sprintf("%s, %s", CountText(sm->States.size(), "state"),
                   CountText(sm->Fields.size(), "field"));
  }
  if (c == "state") {
    const model::State* st = sm != nullptr ? sm->GetState(e.State()) : nullptr;
    if (st == nullptr) return "";
    // A description replaces both the count and the terminal mark.
    if (!st->Description.empty()) return st->Description;
    std::string out = st->Terminal ? "terminal; " : "";
    return out + CountText(st->Events.size(), "event");
  }
  if (c == "event") {
    const model::State* st = sm != nullptr ? sm->GetState(e.State()) : nullptr;
    if (st == nullptr) return "";
    for (const model::Event& ev : st->Events) {
      if (ev.Name != e.Event()) continue;
      return Sprintf("%s, %s", CountText(ev.Conditions.size(), "condition"),
                     CountText(ev.Actions.size(), "action"));
    }
    return "";
  }
  if (c == "field") {
    if (sm == nullptr) return "";
    for (const model::Field& f : sm->Fields) {
      if (f.Name != e.Name) continue;
      std::string out = "field of machine " + sm->Name;
      if (!f.Category.empty()) out += " (" + f.Category + ")";
      return out;
    }
    return "";
  }
  if (c == "action" || c == "condition") {
    // An action or condition that belongs to no event gets no detail.
    if (e.Event().empty()) return "";
    return Sprintf("%s %d of event %q", e.Concept, e.Index, e.Event());
  }
  if (c == "taxonomy") {
    return cfg->Taxonomy.contains(e.Name) ? "taxonomy dimension" : "";
  }
  if (c == "reference") {
    if (sm == nullptr) return "";
    // The name has to be in the index with a position, and that position has to lie inside
    // ReferenceSlots, before it is used as a subscript.
    auto it = sm->ReferenceIndex.find(e.Name);
    if (it == sm->ReferenceIndex.end() || it->second.IsNone() ||
        it->second.pos() >= sm->ReferenceSlots.size()) {
      return "";
    }
    const model::ReferenceSlot& slot = sm->ReferenceSlots[it->second.pos()];
    // An unresolved target falls through to the line that names the owning machine.
    if (const model::StateMachine* target = cfg->StateMachineAt(slot.EntityIdx)) {
      return "→ entity " + target->Name;
    }
    return "reference slot of machine " + sm->Name;
  }
  if (c == "init_state") {
    if (sm == nullptr || sm->InitState == nullptr) return "";
    return "→ state " + sm->InitState->Name;
  }
  if (c == "probability_row") {
    return Sprintf("row %d of state %q", e.Index, e.State());
  }
  return "";
}

}  // namespace

std::string ConceptLabel(std::string_view concept_word) {
  if (concept_word == "machine") return "state machine";
  if (concept_word == "message") return "accepted message";
  if (concept_word == "init_state") return "init state";
  if (concept_word == "policy_table") return "policy table";
  if (concept_word == "probability_row") return "probability row";
  return std::string(concept_word);
}

void WriteJSON(json::Writer& w, const Breadcrumb& b) {
  w.BeginObject();
  w.Key("kind").String(b.Kind);
  w.Key("concept").String(b.Concept);
  w.Key("label").String(b.Label);
  // Written even when -1, so a reader tells a step outside a list by the value, not by a missing
  // key.
  w.Key("index").Int(b.Index);
  w.EndObject();
}

EditContext DescribeAt(const provenance::Index& index, const model::Config* cfg, int64_t line,
                       int64_t col) {
  EditContext out;
  const provenance::Element* e = index.Resolve(static_cast<int>(line), static_cast<int>(col));
  if (e == nullptr) return out;
  TargetDescription& t = out.Target;
  t.Found = true;
  t.ConceptLabel = ConceptLabel(e->Concept);
  t.Concept = e->Concept;
  t.Name = e->Name;
  t.Index = e->Index;
  // Reads t.ConceptLabel, so it has to come after that is set.
  t.Title = Title(*e, TitleWord(t.ConceptLabel));
  t.Detail = Detail(*e, cfg);
  t.Breadcrumbs.reserve(e->Path.size());
  for (const provenance::Crumb& step : e->Path) {
    Breadcrumb b;
    b.Kind = ConceptLabel(step.Concept);
    b.Concept = step.Concept;
    b.Label = step.Name.empty() ? Sprintf("[%d]", step.Index) : step.Name;
    b.Index = step.Index;
    t.Breadcrumbs.push_back(std::move(b));
  }
  return out;
}

// The byte offset goes unused: line and column are enough to find an element.
EditContext ResolveEditContext(const load::SourceBuffer& buffer, int64_t line, int64_t col,
                               int64_t /*byte*/) {
  load::Resolved resolved = load::ResolveSource(buffer.Bytes(), buffer.Dir());
  std::shared_ptr<model::Config> cfg;
  // Without a builder cfg stays null and the detail is empty.
  if (resolved.Builder) cfg = resolved.Builder->Build().Config;  // its error is not ours
  return DescribeAt(resolved.Elements, cfg.get(), line, col);
}

}  // namespace fen::editor
