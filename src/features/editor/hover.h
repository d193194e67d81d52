// The hover context: which scenario element lies under a cursor, named in plain words, with a
// one-line detail from a configuration built from the same text (not validated, possibly
// partial) and the path from the root as breadcrumbs.
//
//   EditContext c = ResolveEditContext(load::NewSourceBuffer(text, ""), line, col, byte);
//   if (c.Target.Found) show(c.Target.Title, c.Target.Detail);
//
// Never fails: a text that is no YAML finds nothing; one that does not decode as a scenario
// gets titles and breadcrumbs but no details. ResolveEditContext indexes and builds the text
// on each call; DescribeAt answers the same from an index and configuration built earlier.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/engine/compile/load/capture.h"
#include "core/engine/compile/provenance/provenance.h"
#include "core/engine/model/config.h"

namespace fen::json {
class Writer;
}

namespace fen::editor {

struct Breadcrumb {
  std::string Kind;     // the display word of the step's concept
  std::string Concept;  // the step's concept
  std::string Label;    // the step's name, or "[%d]" of its index when it has none
  int64_t Index = -1;   // place in its list; -1 when not a list item

  friend bool operator==(const Breadcrumb&, const Breadcrumb&) = default;
};

// {"kind", "concept", "label", "index"}.
void WriteJSON(json::Writer& w, const Breadcrumb& b);

struct TargetDescription {
  bool Found = false;  // false: every other field empty, Index -1
  std::string ConceptLabel;
  std::string Concept;
  std::string Title;
  std::string Name;
  int64_t Index = -1;
  std::string Detail;
  std::vector<Breadcrumb> Breadcrumbs;

  friend bool operator==(const TargetDescription&, const TargetDescription&) = default;
};

struct EditContext {
  TargetDescription Target;
};

// The display word of a concept: "state machine", "accepted message", "init state", "policy
// table", "probability row", else the concept itself.
std::string ConceptLabel(std::string_view concept_word);

// The cursor is 1-based (line, column in characters) with its 0-based byte offset.
EditContext ResolveEditContext(const load::SourceBuffer& buffer, int64_t line, int64_t col,
                               int64_t byte);

// The same answer from the buffer's source index and the configuration built from it (null
// when the text does not decode as a scenario). Reads both only.
EditContext DescribeAt(const provenance::Index& index, const model::Config* cfg, int64_t line,
                       int64_t col);

}  // namespace fen::editor
