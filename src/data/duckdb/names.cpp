/*
 * Turns free-form names and file paths into text that can be placed in an SQL statement.
 * QuoteColumn leaves a name bare only if PlainIdentifier accepts it and its lower-case form is not
 * in kReserved, which must therefore stay sorted and in lower case. SafeTableName changes a name
 * without quoting it, while QuotePathLiteral returns a complete literal with its quotes.
 */
#include <algorithm>
#include <array>
#include <string_view>

#include "data/duckdb/duckdb.h"
#include "platform/text/text.h"

namespace fen::duckdb {

namespace {

// Sorted, for a binary search.
constexpr std::array<std::string_view, 80> kReserved = {
    "all",       "and",        "any",          "as",
    "asc",       "between",    "by",           "case",
    "cast",      "check",      "collate",      "column",
    "constraint", "create",    "cross",        "current_date",
    "current_time", "current_timestamp", "default", "delete",
    "desc",      "distinct",   "drop",         "else",
    "end",       "except",     "exists",       "false",
    "fetch",     "filter",     "for",          "foreign",
    "from",      "full",       "group",        "grouping",
    "having",    "in",         "inner",        "insert",
    "intersect", "interval",   "into",         "is",
    "join",      "lateral",    "left",         "like",
    "limit",     "natural",    "not",          "null",
    "offset",    "on",         "or",           "order",
    "outer",     "over",       "partition",    "primary",
    "references", "right",     "row",          "rows",
    "select",    "set",        "some",         "table",
    "then",      "true",       "union",        "unique",
    "update",    "user",       "using",        "values",
    "when",      "where",      "window",       "with",
};

// Bytes outside ASCII fail every range here, so a name with accented letters ends up quoted.
bool PlainIdentifier(std::string_view s) {
  if (s.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(s.front())) return false;
  return std::all_of(s.begin() + 1, s.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// The result may still need QuoteColumn: "A-b.C" becomes "a-b.c", which is no plain identifier.
// Different names can also meet, as "Order Line" and "order_line" do.
std::string SafeTableName(std::string_view name) {
  std::string out = ToLower(name);
  std::replace(out.begin(), out.end(), ' ', '_');
  return out;
}

// Lower case serves the lookup alone; the returned name keeps its spelling, so SELECT becomes
// "SELECT" in quotes. An empty name gives a pair of quotes.
std::string QuoteColumn(std::string_view name) {
  if (PlainIdentifier(name) &&
      !std::binary_search(kReserved.begin(), kReserved.end(), AsciiLower(name))) {
    return std::string(name);
  }
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Works in one pass over the input, so the brackets it adds are not escaped again.
std::string QuotePathLiteral(std::string_view path) {
  std::string out = "'";
  for (char c : path) {
    switch (c) {
      case '\'':
        out += "''";
        break;
      case '*':
        out += "[*]";
        break;
      case '?':
        out += "[?]";
        break;
      case '[':
        out += "[[]";
        break;
      default:
        out += c;
    }
  }
  return out + "'";
}

}  // namespace fen::duckdb
