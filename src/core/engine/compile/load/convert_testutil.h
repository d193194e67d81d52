// Helpers shared by the tests of the state, condition, action and payload conversion: a
// scenario compiled from text, its one build issue, and a capture of the log records.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/engine/compile/load/loadconfig.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace fen::load::testutil {

// Loads a scenario whose text follows the document type and name lines.
inline LoadResult Load(const std::string& text) {
  return LoadConfig(BytesSource{NewSourceBuffer("type: fenwold_scenario\nname: t\n" + text, "")});
}

// The one issue a failed build gives ("" when there is none); it must be a reference-stage
// issue, the form every conversion failure takes.
inline std::string OnlyIssue(const LoadResult& r) {
  if (r.Issues.empty()) return "";
  EXPECT_EQ(r.Issues.size(), 1u);
  EXPECT_EQ(r.Issues[0].Rule.Code, "reference");
  return r.Issues[0].Message;
}

struct Captured {
  log::Level level;
  std::string msg;
  std::vector<std::pair<std::string, std::string>> attrs;  // key and text of each attribute

  std::string Attr(std::string_view key) const {
    for (const auto& [k, v] : attrs) {
      if (k == key) return v;
    }
    return "<absent>";
  }
};

// The text of a logged value, enough for the tests to compare.
inline std::string Text(const log::Value& v) {
  switch (v.kind()) {
    case log::Value::Kind::kInt64:
      return std::to_string(v.int64());
    case log::Value::Kind::kUint64:
      return std::to_string(v.uint64());
    case log::Value::Kind::kFloat64:
      return FormatFloat(v.float64(), 'g', -1);
    case log::Value::Kind::kBool:
      return v.boolean() ? "true" : "false";
    default:
      return v.str();
  }
}

class CaptureHandler : public log::Handler {
 public:
  explicit CaptureHandler(std::vector<Captured>* out) : out_(out) {}
  bool Enabled(log::Level) const override { return true; }
  Status Handle(const log::Record& r) override {
    Captured c{r.level, r.message, {}};
    for (const log::Attr& a : r.attrs) c.attrs.emplace_back(a.key, Text(a.value));
    out_->push_back(std::move(c));
    return {};
  }
  std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr>) override {
    return shared_from_this();
  }
  std::shared_ptr<log::Handler> WithGroup(std::string) override { return shared_from_this(); }

 private:
  std::vector<Captured>* out_;
};

// Routes the process-wide logger into records while it lives.
class LogCapture {
 public:
  LogCapture() : saved_(log::Default()) {
    log::SetDefault(std::make_shared<log::Logger>(std::make_shared<CaptureHandler>(&records)));
  }
  ~LogCapture() { log::SetDefault(saved_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The records at warning level with this message.
  std::vector<Captured> Warnings(std::string_view msg) const {
    std::vector<Captured> out;
    for (const Captured& c : records) {
      if (c.level == log::Level::kWarn && c.msg == msg) out.push_back(c);
    }
    return out;
  }

  std::vector<Captured> records;

 private:
  std::shared_ptr<log::Logger> saved_;
};

}  // namespace fen::load::testutil
