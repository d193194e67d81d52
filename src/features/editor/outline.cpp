/*
 * Copies the editor view into a tree of symbols and writes such a tree as JSON. DocumentSymbols
 * fills in the children of a symbol first and then moves the finished symbol into its parent. The
 * tree holds its own strings and can outlive the view.
 */
#include "features/editor/outline.h"

#include "platform/json/json.h"

namespace fen::editor {

namespace {

ScenarioSymbol Symbol(const std::string& name, const char* kind, const load::OptPosition& pos) {
  ScenarioSymbol s;
  s.Name = name;
  s.Kind = kind;
  // Without a position both numbers keep their default of 0.
  if (pos) {
    s.Line = pos->Line;
    s.Col = pos->Col;
  }
  return s;
}

}  // namespace

std::vector<ScenarioSymbol> DocumentSymbols(const load::ScenarioModel* view) {
  std::vector<ScenarioSymbol> out;
  if (view == nullptr) return out;
  out.reserve(view->Entities.size());
  for (const load::ModelEntity& e : view->Entities) {
    ScenarioSymbol m = Symbol(e.Name, "machine", e.Position);
    m.Children.reserve(e.Fields.size() + e.States.size());
    for (const load::ModelField& f : e.Fields)
      m.Children.push_back(Symbol(f.Name, "field", f.Position));
    for (const load::ModelState& st : e.States) {
      ScenarioSymbol s = Symbol(st.Name, "state", st.Position);
      s.Children.reserve(st.Events.size());
      for (const load::ModelEvent& ev : st.Events) {
        s.Children.push_back(Symbol(ev.Name, "event", ev.Position));
      }
      m.Children.push_back(std::move(s));
    }
    out.push_back(std::move(m));
  }
  return out;
}

void WriteJSON(json::Writer& w, const ScenarioSymbol& s) {
  w.BeginObject();
  w.Key("name").String(s.Name);
  w.Key("kind").String(s.Kind);
  w.Key("line").Int(s.Line);
  w.Key("col").Int(s.Col);
  if (!s.Children.empty()) {
    w.Key("children").BeginArray();
    // Recurses to the depth of the tree; a symbol without children ends it.
    for (const ScenarioSymbol& c : s.Children) WriteJSON(w, c);
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace fen::editor
