/*
 * Collects the names used in a scenario model into a sorted list without duplicates and renders it
 * as text or JSON, beside small conversions between enum or format values and strings.
 * GetVocabulary settles the format, builds the model from the experiment's configuration, passes
 * it to collectVocabulary and encodes the phrases it gets back.
 */
#include <algorithm>
#include <set>

#include "core/experiment/experiment.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace fen::experiment {

Result<ExportFormat> ParseExportFormat(std::string_view text) {
  if (text == "csv" || text == "parquet" || text == "duckdb") return ExportFormat(text);
  return Fail(Errorf("invalid export format %q: want csv, parquet, or duckdb", text));
}

std::string_view String(FilterOp op) {
  switch (op) {
    case FilterOp::kGte:
      return "gte";
    case FilterOp::kLte:
      return "lte";
    // Equality has no text of its own, so its result is the same empty string that a value outside
    // the enum gives.
    case FilterOp::kEq:
      return "";
  }
  return "";
}

std::string_view String(OutcomeKind k) {
  switch (k) {
    case OutcomeKind::kFired:
      return "fired";
    case OutcomeKind::kStayed:
      return "stayed";
  }
  return "invalid";
}

std::string_view ContentType(std::string_view format) {
  return format == "json" ? "application/json" : "text/plain; charset=utf-8";
}

std::string_view Ext(std::string_view format) { return format == "json" ? "json" : "txt"; }

// Each space becomes one hyphen and no other character is replaced: "Big Box 4" gives "big-box-4",
// and two spaces in a row give two hyphens.
std::string SlugifyMachineType(std::string_view name) {
  std::string s = ToLower(name);
  std::replace(s.begin(), s.end(), ' ', '-');
  return s;
}

std::vector<std::string> collectVocabulary(const load::ScenarioModel& m) {
  // The set both drops repeated names and fixes the output order, so the same model yields the
  // same list whatever order its parts come in.
  std::set<std::string, std::less<>> set;
  auto add = [&](std::string_view s) {
    if (!s.empty()) set.emplace(s);
  };
  add(m.Name);
  if (m.Taxonomy != nullptr) {
    // An entry's own name wins; the map key stands in when that name is empty.
    for (const auto& [name, t] : *m.Taxonomy) add(t.Name.empty() ? name : t.Name);
  }
  if (m.Catalogs != nullptr) {
    for (const auto& [name, c] : *m.Catalogs) add(c != nullptr && !c->Name.empty() ? c->Name : name);
  }
  if (m.PolicyTables != nullptr) {
    for (const auto& p : *m.PolicyTables) {
      if (p != nullptr) add(p->Name);
    }
  }
  for (const load::ModelEntity& e : m.Entities) {
    add(e.Name);
    for (const auto& r : e.References) add(r.Name);
    for (const auto& f : e.Fields) {
      add(f.Name);
      for (const auto& v : f.Values) add(v);
    }
    for (const auto& s : e.States) {
      add(s.Name);
      for (const auto& ev : s.Events) add(ev.Name);
    }
  }
  return {set.begin(), set.end()};
}

Result<Vocabulary> Experiment::GetVocabulary(const VocabularyFormat& format) const {
  Vocabulary v;
  // Storing the default here means the returned Format names the encoding really used, even when
  // the caller passed an empty one.
  v.Format = format.empty() ? VocabularyFormat("text") : format;
  auto m = load::BuildScenarioModel(sim_->Config, 0);
  if (!m) return Fail(Errorf("vocabulary: %w", m.error()));
  v.Phrases = collectVocabulary(**m);
  if (v.Format == "json") {
    json::Writer w(&v.Data);
    w.BeginObject();
    w.Key("phrases");
    w.BeginArray();
    for (const std::string& p : v.Phrases) w.String(p);
    w.EndArray();
    w.EndObject();
    if (fen::Status st = w.status(); !st) {
      return Fail(Errorf("vocabulary: marshalling phrases: %w", st.error()));
    }
  } else if (v.Format == "text") {
    for (size_t i = 0; i < v.Phrases.size(); ++i) {
      // The line feed goes between phrases, so the text has none at its end, and an empty list
      // gives empty data.
      if (i > 0) v.Data += '\n';
      v.Data += v.Phrases[i];
    }
  } else {
    return Fail(Errorf("vocabulary: unsupported format %q: want text or json", v.Format));
  }
  return v;
}

}  // namespace fen::experiment
