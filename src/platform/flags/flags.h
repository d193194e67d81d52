// Command-line flags with the conventions of Go's flag package.
//
//   flags::FlagSet fs("fen");
//   int64_t* run = fs.Int64("run", 0, "Run simulation for N turns");
//   bool* dump = fs.Bool("dump", false, "Dump resolved config as JSON");
//   Status st = fs.Parse(args);          // args after the program path
//   if (!st && Is(st.error(), flags::ErrHelp())) ... print fs.Usage(program), exit 0
//   else if (!st) ... print the message and the usage, exit 2
//
// Parsing rules: a flag is "-name" or "--name"; a value follows as "-name=value" or as the
// next argument ("-name value"); a switch (bool flag) takes no value or "=true"/"=false" in
// any of Go's ParseBool spellings, never a separate argument. Parsing stops before the first
// argument that is not a flag (including "" and a lone "-") and just after "--". A flag given
// several times keeps the last value. "-h" and "-help" (when not defined) give ErrHelp().
// Integer values are read as Go's strconv.ParseInt with base 0 (0x, 0o, 0b prefixes and
// underscores are allowed).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace fen::flags {

// Returned by Parse when -h or -help was asked for and no such flag is defined.
const Error& ErrHelp();  // "flag: help requested"

// The value behind a flag. Set parses the text of the command line; String gives the
// current value as text (the default's text is taken from it when the flag is defined).
class Value {
 public:
  virtual ~Value() = default;
  virtual std::string String() const = 0;
  virtual Status Set(std::string_view text) = 0;
  // A switch: "-name" alone means "-name=true".
  virtual bool IsBoolFlag() const { return false; }
  // The value kind shown in the usage text ("int", "string"; empty for switches).
  virtual std::string TypeName() const { return "value"; }
  // Text flags show their default in double quotes.
  virtual bool QuoteDefault() const { return false; }
  // The text of the kind's zero value; a default with this text is not shown in the usage.
  virtual std::string ZeroText() const { return ""; }
};

struct Flag {
  std::string name;
  std::string usage;
  std::string def_value;  // the value's text at definition time
  std::unique_ptr<Value> value;
};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Define a flag; the returned pointer stays valid for the life of the set. Defining a
  // name twice, or a name that is empty, begins with '-' or contains '=', is a programming
  // error and stops the program.
  int64_t* Int64(std::string name, int64_t def, std::string usage);
  std::string* String(std::string name, std::string def, std::string usage);
  bool* Bool(std::string name, bool def, std::string usage);
  void Var(std::unique_ptr<Value> value, std::string name, std::string usage);

  // Parses the arguments that follow the program path. On failure the error's text is the
  // parser's message ("flag provided but not defined: -x"); the caller prints it and the
  // usage text. The arguments left after the flags are in Args().
  Status Parse(std::span<const std::string> args);
  bool Parsed() const { return parsed_; }

  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }
  // The i-th remaining argument, or "" when there is none.
  std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }

  // Sets a flag as if given on the command line.
  Status Set(std::string_view name, std::string_view value);
  // Whether the flag was given on the command line (or through Set).
  bool IsSet(std::string_view name) const;
  const Flag* Lookup(std::string_view name) const;

  // Flags in name order: all of them, or only those that were set.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;
  void Visit(const std::function<void(const Flag&)>& fn) const;

  // Go's PrintDefaults text: one entry per flag in name order,
  //   "  -name type\n    \tusage (default ...)\n"
  // where switches have no type, a one-letter switch keeps its usage on the same line after
  // a tab, text defaults are quoted and zero defaults are not shown.
  std::string Defaults() const;
  // "Usage of <program>:\n" followed by Defaults().
  std::string Usage(std::string_view program) const;

  const std::string& name() const { return name_; }

 private:
  // One step of Parse: true when a flag was consumed, false at the end of the flags.
  Result<bool> ParseOne();
  Flag* Define(std::unique_ptr<Value> value, std::string name, std::string usage);

  std::string name_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, const Flag*, std::less<>> actual_;
  std::vector<std::string> args_;
  size_t pos_ = 0;  // next argument to look at while parsing
  bool parsed_ = false;
};

}  // namespace fen::flags
