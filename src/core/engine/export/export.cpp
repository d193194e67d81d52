/*
 * Writes an entity store's tables as CSV or Parquet files and turns the Parquet files plus the
 * event log into a DuckDB database. The two writers share one routine in arrowexport and differ in
 * the row writer and file naming they pass to it. The conversion runs afterwards and finds the
 * files again by that same naming, one table per state machine in the configuration. Import
 * failures are collected while the work goes on, and a Parquet file is deleted only after its
 * table was created.
 */
#include "core/engine/export/export.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "core/engine/export/arrowexport/arrowexport.h"
#include "data/duckdb/duckdb.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace fen::exports {

const Error& ErrDuckDBNotFound() { return duckdb::ErrDuckDBNotFound(); }

namespace {

// The part after the last slash: "out/a.parquet" gives "a.parquet", and a path without a slash
// comes back whole.
std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The column definitions of an entity type's table without rows.
std::string emptyTableColumns(const model::StateMachine& m, bool includeSystem) {
  std::string out;
  auto add = [&](const std::string& name, std::string_view type) {
    if (!out.empty()) out += ", ";
    out += duckdb::QuoteColumn(name);
    out += ' ';
    out += type;
  };
  // The columns are fields first, then references, then the state. With an integer field qty and a
  // reference slot owner the result has qty BIGINT, owner_id BIGINT and current_state VARCHAR.
  for (const model::Field& f : m.Fields) {
    if (f.IsSystem && !includeSystem) continue;
    std::string_view type = "VARCHAR";
    // Taxonomy values and random catalog picks are text whatever the field's ValueType says, so
    // this test has to come before the switch. Value types the switch does not list keep the
    // VARCHAR default.
    if (!f.TaxonomyName.empty() || (!f.CatalogName.empty() && f.Func == "random")) {
      type = "VARCHAR";
    } else {
      switch (f.ValueType) {
        case model::ValueTypeEnum::kInt:
          type = "BIGINT";
          break;
        case model::ValueTypeEnum::kFloat:
          type = "DOUBLE";
          break;
        case model::ValueTypeEnum::kDimension:
          type = "VARCHAR";
          break;
      }
    }
    add(f.Name, type);
  }
  for (const auto& r : m.ReferenceSlots) add(r.Name + "_id", "BIGINT");
  // Added unconditionally, so the column list is never empty and the CREATE TABLE around it stays
  // valid.
  add("current_state", "VARCHAR");
  return out;
}

// Flushes after each message so that progress shows up while later imports are still running.
// Write and flush results are ignored: trouble with progress output does not fail the conversion.
void Print(io::Writer* progress, const std::string& text) {
  if (progress != nullptr) {
    progress->Write(text);
    (void)progress->Flush();
  } else {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
  }
}

}  // namespace

Result<std::vector<std::string>> WriteCSV(const store::EntityStore* s, const model::Config* cfg,
                                          const std::string& dir, bool includeSystem) {
  // The cast gives null both for a null store and for another store type. The message tells them
  // apart, testing for null first because typeid on a dereferenced null pointer throws.
  const auto* as = dynamic_cast<const store::ArchetypeEntityStore*>(s);
  if (as == nullptr) {
    return Fail(Sprintf("export: CSV export requires an *store.ArchetypeEntityStore, got %s",
                        s == nullptr ? std::string("<nil>") : std::string(typeid(*s).name())));
  }
  return arrowexport::writeStore(as, cfg, nullptr, dir, "", includeSystem,
                                 arrowexport::WriteArchetypeCSV, arrowexport::CSVFileName);
}

Result<std::vector<std::string>> WriteParquet(const store::EntityStore* s, const model::Config* cfg,
                                              const std::string& dir, bool includeSystem) {
  const auto* as = dynamic_cast<const store::ArchetypeEntityStore*>(s);
  if (as == nullptr) {
    return Fail(Sprintf("export: Parquet export requires an *store.ArchetypeEntityStore, got %s",
                        s == nullptr ? std::string("<nil>") : std::string(typeid(*s).name())));
  }
  // ConvertToDuckDB looks these files up through ParquetFileName, so a change of naming has to
  // reach both places.
  return arrowexport::writeStore(as, cfg, nullptr, dir, "", includeSystem,
                                 arrowexport::WriteArchetypeParquet, arrowexport::ParquetFileName);
}

Status ConvertToDuckDB(std::stop_token stop, const model::Config* cfg,
                       const std::vector<std::string>& parquetPaths,
                       const std::string& eventLogPath, bool includeSystem,
                       const std::string& dbPath, io::Writer* progress) {
  // Both checks come before the old database is removed, so a call that cannot proceed leaves it
  // untouched.
  if (!duckdb::Available()) return Fail(ErrDuckDBNotFound());
  if (cfg == nullptr) return Fail("export: nil config");
  std::map<std::string, std::string> byName;
  // emplace keeps the first path when two share a base name.
  for (const auto& p : parquetPaths) byName.emplace(BaseName(p), p);
  // The old file has to go, or CREATE TABLE would collide with its tables. ENOENT just means there
  // was none.
  if (::unlink(dbPath.c_str()) != 0 && errno != ENOENT) {
    return Fail(Errorf("removing stale database %s: %w", dbPath,
                       NewError(Sprintf("remove %s: %s", dbPath, std::strerror(errno)))));
  }
  auto db = duckdb::Open(dbPath, false);
  if (!db) return Fail(Errorf("opening duckdb database %s: %w", dbPath, db.error()));
  const std::string dbName = BaseName(dbPath);
  std::vector<Error> failures;
  std::vector<std::string> imported;
  for (const auto& m : cfg->StateMachines) {
    if (m == nullptr) continue;
    std::string table = duckdb::SafeTableName(m->Name);
    // The file is looked up by the state machine's own name, while the table gets the name
    // SafeTableName makes of it.
    auto it = byName.find(arrowexport::ParquetFileName(m->Name, ""));
    std::string sql;
    if (it != byName.end()) {
      sql = "CREATE TABLE " + duckdb::QuoteColumn(table) + " AS SELECT * FROM read_parquet(" +
            duckdb::QuotePathLiteral(it->second) + ");";
    } else {
      // No file for this type: an empty table with explicit columns stands in, since there is no
      // Parquet schema to take them from.
      sql = "CREATE TABLE " + duckdb::QuoteColumn(table) + " (" +
            emptyTableColumns(*m, includeSystem) + ");";
    }
    if (auto st = (*db)->Exec(stop, sql); !st) {
      failures.push_back(Errorf("table %s: %w", table, st.error()));
      // Skipping the rest keeps the file out of imported, and thereby on disk for another attempt.
      continue;
    }
    if (it != byName.end()) imported.push_back(it->second);
    Print(progress, Sprintf("Imported %s → %s\n", table, dbName));
  }
  for (const auto& p : imported) {
    // A file that cannot be deleted is only worth a warning, as its rows are already in the
    // database.
    if (::unlink(p.c_str()) != 0) {
      log::Warn("could not remove Parquet file", log::String("file", p),
                log::ErrorAttr("error", NewError(Sprintf("remove %s: %s", p, std::strerror(errno)))));
    }
  }
  // Without a log there is no event_log table, and that is not a failure. Unlike the Parquet
  // files, the log is kept after its import.
  if (::access(eventLogPath.c_str(), F_OK) == 0) {
    // Every line is sampled: a key first seen late in the log would fail the whole import.
    std::string sql = "CREATE TABLE event_log AS SELECT * FROM read_json_auto(" +
                      duckdb::QuotePathLiteral(eventLogPath) +
                      ", format='newline_delimited', sample_size=-1);";
    if (auto st = (*db)->Exec(stop, sql); !st) {
      failures.push_back(Errorf("table event_log: %w", st.error()));
    } else {
      Print(progress, Sprintf("Imported event_log → %s\n", dbName));
    }
  }
  (void)(*db)->Close();
  if (failures.empty()) return Ok();
  // The database stays in place with the tables that did succeed; the error carries the number of
  // failures and all of them joined.
  return Fail(Errorf(
      "DuckDB conversion incomplete, %d import(s) failed (failed tables' source files are "
      "retained): %w",
      static_cast<int64_t>(failures.size()), Join(failures)));
}

}  // namespace fen::exports
