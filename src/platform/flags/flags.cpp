/*
 * Parses command-line flags after the model of Go's flag package. Definitions go through Define
 * into formal_, and callers keep pointers to the values held there. Parse copies the arguments and
 * calls ParseOne until it meets a non-flag, "--" or an error, leaving the rest in args_. Each flag
 * that gets a value is also recorded in actual_, which IsSet and Visit consult, so a flag left at
 * its default can be told from one set explicitly. Defaults and Usage print the definitions.
 */
#include "platform/flags/flags.h"

#include <cstdio>
#include <cstdlib>

#include "platform/text/text.h"

namespace fen::flags {

const Error& ErrHelp() {
  // Built on first use and never deleted, so the reference stays valid until the process ends.
  static const Error* err = new Error(NewError("flag: help requested"));
  return *err;
}

namespace {

// The texts Go's flag package gives for values that do not parse.
const Error& ErrParse() {
  static const Error* err = new Error(NewError("parse error"));
  return *err;
}
const Error& ErrValueRange() {
  static const Error* err = new Error(NewError("value out of range"));
  return *err;
}

// Reduces a number parser's error to one of two short texts, which ParseOne then places after the
// flag's name and value.
Error NumError(const Error& err) {
  if (Is(err, ErrRange())) return ErrValueRange();
  return ErrParse();
}

class Int64Value : public Value {
 public:
  explicit Int64Value(int64_t def) : v_(def) {}
  std::string String() const override { return FormatInt(v_); }
  Status Set(std::string_view text) override {
    // v_ is assigned only after a successful parse, so bad text leaves the earlier value in place.
    Result<int64_t> r = ParseInt(text, 0, 64);
    if (!r) return Fail(NumError(r.error()));
    v_ = *r;
    return Ok();
  }
  std::string TypeName() const override { return "int"; }
  std::string ZeroText() const override { return "0"; }
  int64_t* ptr() { return &v_; }

 private:
  int64_t v_;
};

class StringValue : public Value {
 public:
  explicit StringValue(std::string def) : v_(std::move(def)) {}
  std::string String() const override { return v_; }
  Status Set(std::string_view text) override {
    v_.assign(text);
    return Ok();
  }
  std::string TypeName() const override { return "string"; }
  bool QuoteDefault() const override { return true; }
  std::string* ptr() { return &v_; }

 private:
  std::string v_;
};

class BoolValue : public Value {
 public:
  explicit BoolValue(bool def) : v_(def) {}
  std::string String() const override { return v_ ? "true" : "false"; }
  Status Set(std::string_view text) override {
    Result<bool> r = ParseBool(text);
    if (!r) return Fail(ErrParse());
    v_ = *r;
    return Ok();
  }
  bool IsBoolFlag() const override { return true; }
  // Empty, so the help shows no value name after a switch unless its usage text back-quotes one.
  std::string TypeName() const override { return ""; }
  std::string ZeroText() const override { return "false"; }
  bool* ptr() { return &v_; }

 private:
  bool v_;
};

// For mistakes in the program's own flag definitions, not in user input. _Exit runs no destructors
// or exit handlers, so the message is flushed by hand first.
[[noreturn]] void DefinitionFault(const std::string& message) {
  std::fprintf(stderr, "BUG: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(2);
}

}  // namespace

Flag* FlagSet::Define(std::unique_ptr<Value> value, std::string name, std::string usage) {
  if (name.empty() || name[0] == '-') {
    DefinitionFault(Sprintf("flag %q begins with - or is empty", name));
  }
  // ParseOne cuts an argument at "=", so a name containing one could never be matched.
  if (name.find('=') != std::string::npos) {
    DefinitionFault(Sprintf("flag %q contains =", name));
  }
  if (formal_.contains(name)) {
    DefinitionFault(Sprintf("%s flag redefined: %s", name_, name));
  }
  Flag flag;
  flag.name = name;
  flag.usage = std::move(usage);
  // The default's text is taken now, before any Set can change the value; Defaults prints this
  // copy.
  flag.def_value = value->String();
  flag.value = std::move(value);
  auto [it, inserted] = formal_.emplace(std::move(name), std::move(flag));
  (void)inserted;
  // This address also goes into actual_, so entries of formal_ must not move while the set is in
  // use.
  return &it->second;
}

int64_t* FlagSet::Int64(std::string name, int64_t def, std::string usage) {
  auto value = std::make_unique<Int64Value>(def);
  // Moving the unique_ptr leaves the object where it is, so the pointer stays good after Define
  // takes ownership, for as long as the flag set holds the flag.
  int64_t* p = value->ptr();
  Define(std::move(value), std::move(name), std::move(usage));
  return p;
}

std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  auto value = std::make_unique<StringValue>(std::move(def));
  std::string* p = value->ptr();
  Define(std::move(value), std::move(name), std::move(usage));
  return p;
}

bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  auto value = std::make_unique<BoolValue>(def);
  bool* p = value->ptr();
  Define(std::move(value), std::move(name), std::move(usage));
  return p;
}

void FlagSet::Var(std::unique_ptr<Value> value, std::string name, std::string usage) {
  Define(std::move(value), std::move(name), std::move(usage));
}

// Stops at the first non-flag: "-n 5 file -x" leaves "file" and "-x" in args_, with -x not read as
// a flag. Flags set before an error keep their new values, and actual_ is not cleared by a second
// call.
Status FlagSet::Parse(std::span<const std::string> args) {
  parsed_ = true;
  args_.assign(args.begin(), args.end());
  pos_ = 0;
  Status st;
  for (;;) {
    Result<bool> r = ParseOne();
    if (!r) {
      st = Fail(r.error());
      break;
    }
    if (!*r) break;
  }
  // Dropping the consumed arguments waits until the loop is done, because ParseOne works with
  // views into args_.
  args_.erase(args_.begin(), args_.begin() + static_cast<std::ptrdiff_t>(pos_));
  pos_ = 0;
  return st;
}

// True means one flag was handled and more may follow; false means the flags have ended.
Result<bool> FlagSet::ParseOne() {
  if (pos_ == args_.size()) return false;
  const std::string& s = args_[pos_];
  // A lone "-" counts as an ordinary argument and stays in args_, as does an empty string.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      ++pos_;
      return false;
    }
  }
  std::string_view name = std::string_view(s).substr(minuses);
  // Refuses "---x" and "-=x". pos_ hasn't moved yet, so the malformed argument remains in args_
  // after the failure.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(Errorf("bad flag syntax: %s", s));
  }
  // Counted as consumed before the lookup, so an unknown flag is gone from args_ when Parse
  // returns its error.
  ++pos_;

  bool has_value = false;
  std::string_view value;
  // Cuts at the first "=" only: "-o=a=b" gives name "o" and value "a=b". "-o=" gives an empty
  // value, which still counts as given.
  if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Reached only when no such flag is defined, so a program may define its own help or h.
    if (name == "help" || name == "h") return Fail(ErrHelp());
    return Fail(Errorf("flag provided but not defined: -%s", name));
  }
  Flag& flag = it->second;

  // A switch never takes the next argument: in "-v false", v becomes true and "false" is left as
  // the first ordinary argument. Turning it off needs "-v=false".
  if (flag.value->IsBoolFlag()) {
    if (has_value) {
      if (Status st = flag.value->Set(value); !st) {
        return Fail(Errorf("invalid boolean value %q for -%s: %v", value, name, st.error()));
      }
    } else if (Status st = flag.value->Set("true"); !st) {
      return Fail(Errorf("invalid boolean flag %s: %v", name, st.error()));
    }
  } else {
    // The next argument is taken whatever it looks like, so "-n -5" sets n to -5.
    if (!has_value && pos_ < args_.size()) {
      value = args_[pos_++];  // the value is the next argument
      has_value = true;
    }
    if (!has_value) return Fail(Errorf("flag needs an argument: -%s", name));
    if (Status st = flag.value->Set(value); !st) {
      return Fail(Errorf("invalid value %q for flag -%s: %v", value, name, st.error()));
    }
  }
  // Keyed by name, so a repeated flag has one entry; each repeat calls Set again.
  actual_[flag.name] = &flag;
  return true;
}

Status FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Fail(Errorf("no such flag -%v", name));
  // On failure the flag isn't marked as set, and the value's own error is returned without the
  // flag's name.
  if (Status st = it->second.value->Set(value); !st) return st;
  actual_[it->second.name] = &it->second;
  return Ok();
}

bool FlagSet::IsSet(std::string_view name) const { return actual_.find(name) != actual_.end(); }

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) fn(flag);
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : actual_) fn(*flag);
}

namespace {

// Go's UnquoteUsage: a back-quoted word in the usage names the value and loses its quotes;
// otherwise the value kind names it.
void UnquoteUsage(const Flag& flag, std::string* name, std::string* usage) {
  *usage = flag.usage;
  size_t open = usage->find('`');
  if (open != std::string::npos) {
    size_t close = usage->find('`', open + 1);
    // A single back-quote without a partner is left in the text, and the type name is used
    // instead.
    if (close != std::string::npos) {
      *name = usage->substr(open + 1, close - open - 1);
      *usage = usage->substr(0, open) + *name + usage->substr(close + 1);
      return;
    }
  }
  *name = flag.value->TypeName();
}

void ReplaceNewlines(std::string_view usage, std::string* out) {
  for (char c : usage) {
    if (c == '\n') {
      // Indents continuation lines to match the usage text that Defaults starts on a line of its
      // own.
      out->append("\n    \t");
    } else {
      out->push_back(c);
    }
  }
}

}  // namespace

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [key, flag] : formal_) {
    size_t start = out.size();
    out.append("  -").append(flag.name);
    std::string name, usage;
    UnquoteUsage(flag, &name, &usage);
    if (!name.empty()) out.append(" ").append(name);
    // "  -v" is exactly 4 characters, while "  -n int" is 8 and so moves its usage to the next
    // line.
    if (out.size() - start <= 4) {  // "  -x": a one-letter switch keeps its usage beside it
      out.push_back('\t');
    } else {
      out.append("\n    \t");
    }
    ReplaceNewlines(usage, &out);
    // A default equal to the type's zero text is not shown: an int flag defaulting to 0 prints
    // nothing extra, one defaulting to 5 prints " (default 5)".
    if (flag.def_value != flag.value->ZeroText()) {
      if (flag.value->QuoteDefault()) {
        out.append(Sprintf(" (default %q)", flag.def_value));
      } else {
        out.append(Sprintf(" (default %v)", flag.def_value));
      }
    }
    out.push_back('\n');
  }
  return out;
}

std::string FlagSet::Usage(std::string_view program) const {
  return Sprintf("Usage of %s:\n", program) + Defaults();
}

}  // namespace fen::flags
