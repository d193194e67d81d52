/*
 * Builds shared error nodes and searches the chains they form. New, Wrap and Join fill a fresh
 * node and then hand it out as const, so copies of a handle share one node, and that node's
 * address is the error's identity.
 */
#include "platform/errors/errors.h"

namespace fen {

namespace {
const std::string& NilText() {
  // Never freed, so the reference stays good even during static destruction.
  static const std::string* text = new std::string("<nil>");
  return *text;
}
const std::vector<Error>& NoCauses() {
  static const std::vector<Error>* none = new std::vector<Error>();
  return *none;
}
}  // namespace

Error Error::New(std::string text) {
  auto rep = std::make_shared<errors_internal::Rep>();
  rep->text = std::move(text);
  return Error(std::move(rep));
}

Error Error::Wrap(std::string text, std::vector<Error> causes) {
  auto rep = std::make_shared<errors_internal::Rep>();
  rep->text = std::move(text);
  for (auto& c : causes) {
    if (c) rep->wrapped.push_back(std::move(c));
  }
  return Error(std::move(rep));
}

const std::string& Error::Message() const { return rep_ ? rep_->text : NilText(); }

const std::vector<Error>& Error::Causes() const { return rep_ ? rep_->wrapped : NoCauses(); }

Error Unwrap(const Error& err) {
  const auto& causes = err.Causes();
  return causes.size() == 1 ? causes[0] : Error();
}

bool Is(const Error& err, const Error& target) {
  // Nil matches only nil. A non-nil err can't reach a nil target further down, because Wrap leaves
  // nil causes out.
  if (!err) return !target;
  if (err.SameAs(target)) return true;
  for (const Error& cause : err.Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

Error Join(const std::vector<Error>& errs) {
  std::vector<Error> kept;
  std::string text;
  for (const Error& e : errs) {
    if (!e) continue;
    if (!kept.empty()) text += '\n';
    text += e.Message();
    kept.push_back(e);
  }
  if (kept.empty()) return Error();
  return Error::Wrap(std::move(text), std::move(kept));
}

}  // namespace fen
