// The scenario outline: the editor view of a scenario as a tree of named, positioned symbols
// (entity types; their fields, then their states; each state's events), in the view's order.
//
//   for (const ScenarioSymbol& m : DocumentSymbols(view.get())) ...
//
// Positions are the loader's: lines and columns from 1, columns in characters; 0 and 0 where
// the view has no position. Pure: reads the view only, never fails.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/engine/compile/view/view.h"

namespace fen::json {
class Writer;
}

namespace fen::editor {

struct ScenarioSymbol {
  std::string Name;
  std::string Kind;  // "machine", "field", "state" or "event"
  int64_t Line = 0;  // from 1; 0 when unknown
  int64_t Col = 0;   // from 1, in characters; 0 when unknown
  std::vector<ScenarioSymbol> Children;

  friend bool operator==(const ScenarioSymbol&, const ScenarioSymbol&) = default;
};

// One "machine" symbol per entity type of the view; an empty list without a view.
std::vector<ScenarioSymbol> DocumentSymbols(const load::ScenarioModel* view);

// {"name", "kind", "line", "col", "children"}, the last left out when empty.
void WriteJSON(json::Writer& w, const ScenarioSymbol& s);

}  // namespace fen::editor
