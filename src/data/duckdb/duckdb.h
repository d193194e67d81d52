// A DuckDB database used through the external `duckdb` program, one process per statement,
// so that no database engine is linked into the program. Also the rules that turn entity
// type and field names into SQL identifiers.
//
//   if (!duckdb::Available()) ...                          // ErrDuckDBNotFound()
//   auto db = duckdb::Open("dataset.duckdb", false);
//   (*db)->Exec(token, "CREATE TABLE t (a BIGINT);");     // StatementError when rejected
//   auto rows = (*db)->Query(token, "SELECT * FROM t");    // from the program's -json output
//
// The program is looked up in the absolute entries of PATH only. Its command line is
// `duckdb [-json] [-readonly] DB -c SQL`; exit status 0 is success, 1 a rejected statement.
// No state is shared between calls; each call blocks its thread until its process ends.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"

namespace fen::duckdb {

// "duckdb CLI not found on PATH".
const Error& ErrDuckDBNotFound();

// A statement the program rejected: its trimmed output. Found with As<StatementError>.
struct StatementError {
  std::string Msg;
  std::string Error() const { return "duckdb: " + Msg; }
};

// One value of a query result.
struct Value {
  enum class Kind : uint8_t { kNull, kBool, kString, kInt, kFloat, kList, kMap };
  Kind kind = Kind::kNull;
  bool b = false;
  std::string s;
  int64_t i = 0;
  double f = 0;
  std::vector<Value> list;
  std::vector<std::pair<std::string, Value>> map;  // in the order the keys came

  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();
};

// A query result: the columns in order of first appearance, each row as long as Columns.
struct Rows {
  std::vector<std::string> Columns;
  std::vector<std::vector<Value>> Rows;
  bool Truncated = false;  // never set by this client
};

class DB {
 public:
  virtual ~DB() = default;
  // Nothing to release.
  [[nodiscard]] virtual Status Close() = 0;
  // Runs one statement; its output is discarded. A stop request kills the process.
  [[nodiscard]] virtual Status Exec(std::stop_token stop, std::string_view sql) = 0;
  // Runs one statement with -json and decodes its rows.
  [[nodiscard]] virtual Result<Rows> Query(std::stop_token stop, std::string_view sql) = 0;
};

// Whether a program named duckdb is found in an absolute entry of PATH.
bool Available();

// A handle on the database file; nothing is run or created. ErrDuckDBNotFound() when the
// program is not available.
[[nodiscard]] Result<std::unique_ptr<DB>> Open(std::string path, bool readOnly);

// The name in lower case with every blank turned into "_" (nothing else changes).
std::string SafeTableName(std::string_view name);
// The name itself when it is a plain identifier ([A-Za-z_][A-Za-z0-9_]*) that is not a
// reserved word (in any case); otherwise the name in double quotes, inner quotes doubled.
std::string QuoteColumn(std::string_view name);

// The text as an SQL string literal for a file-name argument of read_parquet or
// read_json_auto: single quotes doubled, and the pattern characters *, ? and [ written as
// [*], [?] and [[] so that the name matches only itself.
std::string QuotePathLiteral(std::string_view path);

namespace duckdb_internal {
// Decodes the program's -json output: a JSON array of objects.
[[nodiscard]] Result<Rows> parseJSONRows(std::string_view output);
// The program's arguments for one statement.
std::vector<std::string> Args(const std::vector<std::string>& extra, bool readOnly,
                              const std::string& path, std::string_view sql);
}  // namespace duckdb_internal

}  // namespace fen::duckdb
