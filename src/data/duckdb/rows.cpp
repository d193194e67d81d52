/*
 * Converts the JSON text printed by the program into a table of typed cells. parseJSONRows reads
 * one JSON value, requires an array of objects, and gives each new key a column; decodeValue
 * converts every cell, calling itself for nested arrays and objects. The first error ends the work
 * and no partial result is returned.
 */
#include <charconv>
#include <string_view>

#include "data/duckdb/duckdb.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace fen::duckdb {

namespace {

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The default text of a token that stands where another was expected.
std::string TokenText(const json::Value& v) {
  switch (v.kind) {
    case json::Value::Kind::kNull:
      return "<nil>";
    case json::Value::Kind::kBool:
      return v.b ? "true" : "false";
    case json::Value::Kind::kNumber:
    case json::Value::Kind::kString:
      return v.text;
    case json::Value::Kind::kArray:
      return "[";
    case json::Value::Kind::kObject:
      return "{";
  }
  return "";
}

// A nested value that fails to decode fails the whole cell. Nested objects keep their members as a
// list of pairs, in the order given.
Result<Value> decodeValue(const json::Value& v) {
  Value out;
  switch (v.kind) {
    case json::Value::Kind::kNull:
      return out;
    case json::Value::Kind::kBool:
      out.kind = Value::Kind::kBool;
      out.b = v.b;
      return out;
    case json::Value::Kind::kString:
      out.kind = Value::Kind::kString;
      out.s = v.text;
      return out;
    // An integer is tried first and must use up the whole text: "3" becomes kInt, while "3.5"
    // stops at the point and is read again as a double. 9223372036854775808 is one too large for
    // int64_t, so it becomes kFloat and may lose digits when larger values are not exact. "1e400"
    // fits neither and is an error.
    case json::Value::Kind::kNumber: {
      const char* b = v.text.data();
      const char* e = b + v.text.size();
      int64_t i = 0;
      auto ri = std::from_chars(b, e, i);
      if (ri.ec == std::errc() && ri.ptr == e) {
        out.kind = Value::Kind::kInt;
        out.i = i;
        return out;
      }
      double f = 0;
      auto rf = std::from_chars(b, e, f);
      if (rf.ec == std::errc() && rf.ptr == e) {
        out.kind = Value::Kind::kFloat;
        out.f = f;
        return out;
      }
      return Fail(Sprintf("invalid number %q", v.text));
    }
    case json::Value::Kind::kArray:
      out.kind = Value::Kind::kList;
      for (const auto& item : v.items) {
        auto d = decodeValue(item);
        if (!d) return d;
        out.list.push_back(std::move(*d));
      }
      return out;
    case json::Value::Kind::kObject:
      out.kind = Value::Kind::kMap;
      for (const auto& [k, item] : v.members) {
        auto d = decodeValue(item);
        if (!d) return d;
        out.map.emplace_back(k, std::move(*d));
      }
      return out;
  }
  return out;
}

}  // namespace

namespace duckdb_internal {

Result<Rows> parseJSONRows(std::string_view output) {
  Rows rows;
  output = TrimSpace(output);
  if (output.empty()) return rows;
  // One value is read; anything after it is ignored.
  json::Decoder dec(output);
  // Three outcomes are told apart: a decoding error, no value at all, and a value.
  auto first = dec.Next();
  if (!first) return Fail(first.error());
  if (!*first) return Fail("unexpected EOF");
  const json::Value& top = **first;
  if (top.kind != json::Value::Kind::kArray) {
    return Fail(Sprintf("unexpected token %s, want [", TokenText(top)));
  }
  for (const json::Value& row : top.items) {
    if (row.kind != json::Value::Kind::kObject) {
      if (row.kind == json::Value::Kind::kArray) return Fail("unexpected token [, want {");
      return Fail(Sprintf("unexpected token %s, want {", TokenText(row)));
    }
    std::vector<Value> cells;
    for (const auto& [key, v] : row.members) {
      // For {"c":"x","a":null} after columns a and b, c is added as column 2 and cells grows to
      // three; a then goes to column 0. Cells skipped on the way stay kNull.
      size_t col = 0;
      while (col < rows.Columns.size() && rows.Columns[col] != key) ++col;
      if (col == rows.Columns.size()) rows.Columns.push_back(key);
      if (cells.size() <= col) cells.resize(col + 1);
      auto d = decodeValue(v);
      if (!d) return Fail(d.error());
      // Assigning by column makes the last value win when a key is repeated in an object.
      cells[col] = std::move(*d);
    }
    rows.Rows.push_back(std::move(cells));
  }
  // Rows read before a later column appeared are still short, so padding must wait until all
  // columns are known.
  for (auto& r : rows.Rows) r.resize(rows.Columns.size());
  return rows;
}

}  // namespace duckdb_internal

}  // namespace fen::duckdb
