/*
 * Runs every statement by starting the external program once and waiting for it to end. Open only
 * checks that the program can be found; Exec and Query both go through run, which looks it up
 * again, builds the command line with Args and sorts the way the process ended into output,
 * StatementError or a general failure. Query then hands the output to parseJSONRows. A handle
 * holds just the path and the read-only flag, so nothing carries over between statements except
 * what the database file keeps.
 */
#include "data/duckdb/duckdb.h"

#include "platform/process/process.h"
#include "platform/text/text.h"

namespace fen::duckdb {

namespace {

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool HoldsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

class cliDB final : public DB {
 public:
  cliDB(std::string path, bool readOnly) : path_(std::move(path)), readOnly_(readOnly) {}

  Status Close() override { return Ok(); }

  Status Exec(std::stop_token stop, std::string_view sql) override {
    auto out = run(stop, {}, sql);
    if (!out) return Fail(out.error());
    return Ok();
  }

  Result<Rows> Query(std::stop_token stop, std::string_view sql) override {
    auto out = run(stop, {"-json"}, sql);
    if (!out) return Fail(out.error());
    auto rows = duckdb_internal::parseJSONRows(*out);
    if (!rows) return Fail(Errorf("parsing duckdb -json output: %w", rows.error()));
    return rows;
  }

 private:
  Result<std::string> run(std::stop_token stop, const std::vector<std::string>& extra,
                          std::string_view sql) {
    // Program arguments are NUL-terminated strings, so an embedded NUL would cut the path or the
    // statement short. The extra options need no check because they are fixed texts from Exec and
    // Query.
    if (HoldsNul(path_) || HoldsNul(sql)) return Fail("duckdb: argument holds a NUL byte");
    std::string program = process::LookPath("duckdb");
    if (program.empty()) {
      return Fail(Errorf("duckdb execution failed (%w): %s", ErrDuckDBNotFound(), ""));
    }
    auto done = process::Run(program, duckdb_internal::Args(extra, readOnly_, path_, sql), stop);
    if (!done) return Fail(Errorf("duckdb execution failed (%w): %s", done.error(), ""));
    std::string trimmed(TrimSpace(done->output));
    // Exit status 0 counts as success even if a stop was requested meanwhile, as long as the
    // process was not stopped by it.
    if (done->Exited() && done->exit_code == 0 && !done->stopped) return std::move(done->output);
    // Status 1 means a rejected statement only when no stop was requested; otherwise it falls
    // through to the general failure, so a cancelled call never yields a StatementError.
    if (done->Exited() && done->exit_code == 1 && !stop.stop_requested()) {
      return Fail(Error::Typed(StatementError{trimmed}));
    }
    Error cause = stop.stop_requested() && done->stopped ? NewError("context canceled")
                                                         : NewError(done->Describe());
    return Fail(Errorf("duckdb execution failed (%w): %s", cause, trimmed));
  }

  std::string path_;
  bool readOnly_;
};

}  // namespace

const Error& ErrDuckDBNotFound() {
  static const Error err = NewError("duckdb CLI not found on PATH");
  return err;
}

// Defaulted here, where Value is complete, because it holds vectors of itself and of pairs
// containing itself.
Value::Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

bool Available() { return !process::LookPath("duckdb").empty(); }

Result<std::unique_ptr<DB>> Open(std::string path, bool readOnly) {
  if (!Available()) return Fail(ErrDuckDBNotFound());
  return std::unique_ptr<DB>(new cliDB(std::move(path), readOnly));
}

namespace duckdb_internal {

std::vector<std::string> Args(const std::vector<std::string>& extra, bool readOnly,
                              const std::string& path, std::string_view sql) {
  std::vector<std::string> args = extra;
  if (readOnly) args.push_back("-readonly");
  // A path that begins with "-" would be read as an option.
  args.push_back(!path.empty() && path.front() == '-' ? "./" + path : path);
  args.push_back("-c");
  args.emplace_back(sql);
  return args;
}

}  // namespace duckdb_internal

}  // namespace fen::duckdb
