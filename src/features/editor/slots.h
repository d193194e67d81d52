// Slots under the cursor, completion candidates and definitions. The key of the line under
// the cursor decides what kind of name belongs there (a field, a state, an entity type, a
// message, a reference slot, an operator, an action type, a field strategy, a timestamp
// trigger or an asset album) and, for names of one entity type, which type.
//
//   Slot s = ResolveSlotAt(load::NewSourceBuffer(text, ""), line, col, byte);
//   for (const CompletionItem& c : CandidatesForSlot(s.Kind, s.Machine, s.Value, view)) ...
//   Definition d = DefinitionForSlot(s.Kind, s.Machine, s.Value, view);
//
// Never fails: no slot is an empty Slot; no candidate an empty list; no target Found false.
// Pure functions of their inputs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/compile/load/capture.h"
#include "core/engine/compile/view/view.h"
#include "core/engine/compile/provenance/provenance.h"

namespace fen::json {
class Writer;
}

namespace fen::editor {

struct Slot {
  std::string Kind;     // the slot kind word; empty for no slot
  std::string Machine;  // for "field", "state", "reference", "message"
  std::string Value;    // for "field", "state", "entity", "reference", "message"

  friend bool operator==(const Slot&, const Slot&) = default;
};

struct CompletionItem {
  std::string Label;
  std::string Kind;  // the slot kind word, or "field", "state", "entity", "message", "reference"
  std::string Detail;

  friend bool operator==(const CompletionItem&, const CompletionItem&) = default;
};

// {"label", "kind", "detail"}, the last left out when empty.
void WriteJSON(json::Writer& w, const CompletionItem& c);

// The slot at a cursor (1-based line and column in characters, 0-based byte offset).
Slot ResolveSlotAt(const load::SourceBuffer& buffer, int64_t line, int64_t col, int64_t byte);
// The same from the buffer's source index, built earlier.
Slot SlotAt(const provenance::Index& index, int64_t line, int64_t col, int64_t byte);

// What may be written in a slot: the static word lists first, else names from the view
// (null when there is none).
std::vector<CompletionItem> CandidatesForSlot(std::string_view kind, std::string_view machine,
                                              std::string_view value,
                                              const load::ScenarioModel* view);

struct Definition {
  int64_t Line = 0;  // from 1; 0 when not found
  int64_t Col = 0;   // from 1, in characters
  bool Found = false;
  friend bool operator==(const Definition&, const Definition&) = default;
};

// Where the field, state or entity type named in a slot is declared.
Definition DefinitionForSlot(std::string_view kind, std::string_view machine,
                             std::string_view value, const load::ScenarioModel* view);

}  // namespace fen::editor
