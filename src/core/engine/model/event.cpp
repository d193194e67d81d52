#include "core/engine/model/event.h"

#include "platform/json/json.h"

namespace fen::model {

void WriteJSON(json::Writer& w, const AuthoredUpdateRef& ref) {
  w.BeginObject();
  w.Key("target").String(ref.Target);
  w.Key("field").String(ref.Field);
  if (!ref.Operator.empty()) w.Key("operator").String(ref.Operator);
  if (!IsNone(ref.Value)) {
    w.Key("value");
    WriteScalarJSON(w, ref.Value);
  }
  w.EndObject();
}

}  // namespace fen::model
