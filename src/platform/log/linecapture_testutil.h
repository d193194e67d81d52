// Test helper: routes the process-wide logger into a list of text lines while it lives, and
// puts back the logger it replaced when it goes. Header-only; for tests.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.h"

namespace fen::log::log_internal {

class LineCapture {
 public:
  LineCapture() : previous_(Default()), sink_(std::make_shared<Sink>()) {
    SetDefault(std::make_shared<Logger>(NewTextHandler(sink_, {})));
  }
  ~LineCapture() { SetDefault(previous_); }
  LineCapture(const LineCapture&) = delete;
  LineCapture& operator=(const LineCapture&) = delete;

  // The lines written so far, in order.
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(sink_->mu);
    return sink_->lines;
  }

 private:
  struct Sink : log::Sink {
    Status Write(std::string_view line) override {
      std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(line);
      return Ok();
    }
    mutable std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Logger> previous_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace fen::log::log_internal
