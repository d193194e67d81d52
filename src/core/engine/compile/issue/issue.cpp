/*
 * Turns rule violations into self-contained issue records and moves them to and from JSON. A
 * constexpr table of rules is checked at compile time against the handles in the header, then
 * copied once into the Rule objects that RuleRef hands out. New builds an issue with its own copy
 * of a rule, Resolve later adds the textual path and source position, and the writers turn the
 * result into JSON. Decoding reverses that last step from the JSON alone, without consulting the
 * catalogue. Resolve has to run before writing, because the structured path itself is not
 * serialized.
 */
#include "core/engine/compile/issue/issue.h"

#include <array>

#include "platform/json/json.h"

namespace fen::issue {

// The word produced here is the one ParseSeverity compares against, so a change to the "warning"
// literal has to be made in both functions or warnings come back from JSON as errors.
std::string_view SeverityText(Severity s) { return s == Severity::kWarning ? "warning" : "error"; }

// The comparison is exact and case-sensitive: "warning" gives kWarning, while "Warning" or an
// empty string gives kError. Unknown input therefore lands on the stricter severity.
Severity ParseSeverity(std::string_view text) {
  return text == "warning" ? Severity::kWarning : Severity::kError;
}

// These words end up in the "stage" key of the issue JSON and are matched again by ParseStage, so
// the two functions must keep the same spellings.
std::string_view StageText(Stage s) {
  switch (s) {
    case Stage::kParse:
      return "parse";
    case Stage::kReference:
      return "reference";
    // Covers kValidation as well as a value outside the enum. A new Stage enumerator without its
    // own case would also be printed as "validation", and the default label keeps a compiler from
    // warning about the omission.
    default:
      return "validation";
  }
}

// Exact, case-sensitive matching with a fallback: "parse" gives kParse, but "Parse", "validation"
// and an empty string all reach the last line. DecodeIssueJSON relies on this for a missing stage,
// which arrives here as an empty word.
Stage ParseStage(std::string_view text) {
  if (text == "parse") return Stage::kParse;
  if (text == "reference") return Stage::kReference;
  return Stage::kValidation;
}

// --- the catalogue ---

namespace {

// Compile-time form of a Rule. It holds string_view where Rule holds std::string, which lets the
// whole table be constexpr and so be examined by the static_asserts below. The views refer to
// string literals, so they stay valid for the whole run.
struct RuleDef {
  // Identity of the rule, compared with the handle's name by the asserts below and copied to
  // Rule::Code.
  std::string_view code;
  // Copied into each issue made from the rule, where IsError reads it; changing it here changes
  // what HasErrors reports for such issues.
  Severity severity;
  // Becomes Rule::Message, the fixed title of the rule, which is a different text from
  // ValidationIssue::Message with the finding's values filled in.
  std::string_view title;
  // Becomes Rule::Description, which Newf, ForPath and AtPosition pass to Sprintf. The verbs are a
  // contract with the callers: changing their number, order or type means changing the arguments
  // wherever the rule is raised. A bare "%s" leaves the whole wording to the caller.
  std::string_view format;
};

// Backquotes inside a format are part of the format.
constexpr std::array<RuleDef, kRuleCount> kRuleDefs = {{
    {"parse", Severity::kError, "YAML parse / strict-decode failure", "%s"},
    {"reference", Severity::kError, "Unresolved name", "%s"},
    {"A9", Severity::kWarning, "Config declares no scenario type",
     "config: does not declare `type: fenwold_scenario`; add it as the first line so a reader can "
     "tell this document from the other yamls in a scenario package (a theme, an KRV overlay). The "
     "simulation is unaffected."},
    {"A10", Severity::kError, "Config declares another document type",
     "config: document declares type %q; a Fenwold scenario config must declare `type: "
     "fenwold_scenario`"},
    {"S1a", Severity::kError, "Config name is empty", "config: name is empty"},
    {"S1b", Severity::kError, "No state machines defined", "config: no state machines defined"},
    {"S1c", Severity::kError, "StateMachineIndex length mismatch",
     "config: StateMachineIndex length (%d) != StateMachines length (%d)"},
    {"S1d", Severity::kError, "StateMachineIndex entry out of range",
     "config: StateMachineIndex[%q] = %d, out of range [0, %d)"},
    {"S1e", Severity::kError, "StateMachineIndex name mismatch",
     "config: StateMachineIndex[%q] -> machine named %q"},
    {"S1f", Severity::kError, "Taxonomy Name field mismatch", "taxonomy %q: Name field is %q"},
    {"S1g", Severity::kError, "Taxonomy value registry empty", "taxonomy %q: empty value registry"},
    {"S1h", Severity::kError, "Taxonomy ValueIndex length mismatch",
     "taxonomy %q: ValueIndex length (%d) != Values length (%d)"},
    {"S2a", Severity::kError, "InitState is nil", "%s: InitState is nil"},
    {"S2b", Severity::kError, "Required collection is empty", "%s: no %s defined"},
    {"S2c", Severity::kError, "Index/slice length mismatch",
     "%s: %s length (%d) != %s length (%d)"},
    {"S2d", Severity::kError, "Field index out of range", "%s: %s %d out of range [0, %d)"},
    {"S3a", Severity::kError, "Reference slot has unresolved EntityIdx",
     "%s: reference slot %q (index %d) has unresolved EntityIdx %d"},
    {"S3b", Severity::kError, "ReferenceIndex length mismatch",
     "%s: ReferenceIndex length (%d) != ReferenceSlots length (%d)"},
    {"S4a", Severity::kError, "Invalid selector_kind for events",
     "%s: selector_kind %q is not valid for events (use %q or %q)"},
    {"S4b", Severity::kError, "Event selector lacks probabilities",
     "%s: selector_kind is %q but no probabilities defined for events"},
    {"S4c", Severity::kError, "selector_kind and probabilities are exclusive",
     "%s: selector_kind %q and probabilities are mutually exclusive"},
    {"S4d", Severity::kError, "Event probability row column count",
     "%s: probability row %d has %d columns, expected %d (stay + %d events)"},
    {"S5a", Severity::kError, "Unresolved payload key index",
     "%s: value_from_payload %q has an unresolved payload key index"},
    {"S5b", Severity::kError, "Condition field index out of range",
     "%s: field index %d out of range [0, %d)"},
    {"S6a", Severity::kError, "More than one transition action",
     "%s: an action list may contain at most one transition action, found %d"},
    {"S6b", Severity::kError, "Action index out of range", "%s: %s %d out of range [0, %d)"},
    {"S6c", Severity::kError, "Unknown action value", "%s: unknown %s %q"},
    {"S7a", Severity::kError, "Invalid selector_kind for handlers",
     "%s: selector_kind %q is not valid for handlers (use %q or %q)"},
    {"S7b", Severity::kError, "Handler MessageIdx out of range",
     "%s: MessageIdx %d out of range [0, %d)"},
    {"S7c", Severity::kError, "Message group needs a handler", "%s: must have at least 1 handler"},
    {"S7d", Severity::kError, "selector_kind and probabilities are exclusive",
     "%s: selector_kind %q and probabilities are mutually exclusive"},
    {"S7e", Severity::kError, "Handler selector lacks probabilities",
     "%s: selector_kind is %q but no probabilities defined for handlers"},
    {"S7f", Severity::kError, "Handler probability row column count",
     "%s: probability row %d has %d columns, expected %d (one per handler)"},
    {"S8", Severity::kError, "Selector kind conflict across levels",
     "%s messages_accepted %q: state-level selector_kind %q conflicts with machine-level "
     "selector_kind %q"},
    {"S9a", Severity::kError, "Path has no hops", "%s: path %q has no hops"},
    {"S9b", Severity::kError, "Path hop TargetMachineIdx out of range",
     "%s: path %q hop[%d] TargetMachineIdx %d out of range [0, %d)"},
    {"S9c", Severity::kError, "Path terminal index out of range",
     "%s: path %q terminal %s %d out of range [0, %d) on machine %q"},
    {"S10a", Severity::kError, "Plan partition index out of range",
     "plan: partition[%d][%d] machine index %d out of range [0, %d)"},
    {"S10b", Severity::kError, "Plan independent index out of range",
     "plan: independent[%d] machine index %d out of range [0, %d)"},
    {"S10c", Severity::kError, "Stepped length mismatch",
     "plan: Stepped length (%d) != StateMachines length (%d)"},
    {"S10d", Severity::kError, "Stepped must equal !Passive",
     "plan: Stepped[%d] = %t for machine %q but Passive = %t (Stepped must equal !Passive)"},
    {"S11a", Severity::kError, "MessageNameIndex length mismatch",
     "config: MessageNameIndex length (%d) != MessageNames length (%d)"},
    {"S11b", Severity::kError, "MessageNameIndex entry out of range",
     "config: MessageNameIndex[%q] = %d, out of range [0, %d)"},
    {"S11c", Severity::kError, "MessageNameIndex name mismatch",
     "config: MessageNameIndex[%q] -> MessageNames[%d] = %q"},
    {"S12a", Severity::kError, "passive_on_entry on non-terminal state",
     "machine %q, state %q: passive_on_entry is only allowed on a terminal state (one with no "
     "transition to another state)"},
    {"S12b", Severity::kError, "Event passivate not in terminal state",
     "machine %q, state %q, event %q: a passivate action must run in a terminal state — either %q "
     "is terminal, or a preceding transition action must move the entity into a terminal state"},
    {"S12c", Severity::kError, "Handler passivate not in terminal state",
     "machine %q, state %q, handler %q (message %q): a passivate action must run in a terminal "
     "state — a handler on a non-terminal state may only passivate after a transition to a "
     "terminal state"},
    {"S12d", Severity::kError, "Machine handler passivate not terminal",
     "machine %q, machine-level handler %q (message %q): a passivate action must run in a terminal "
     "state — a machine-level handler can fire in any state, so it may only passivate after a "
     "transition to a terminal state"},
    {"S13", Severity::kError, "Field name is a reserved control key",
     "machine %q: field name %q is reserved as a query control key (%v) and may not name a field"},
    {"J3a", Severity::kError, "Bracket FamilyBaseIdx out of range",
     "%s: bracket FamilyBaseIdx %d out of range [0, %d)"},
    {"J3b", Severity::kError, "Bracket FamilySize must be > 0",
     "%s: bracket FamilySize %d must be > 0"},
    {"J3c", Severity::kError, "Bracket family range exceeds field count",
     "%s: bracket family range [%d, %d) exceeds field count %d"},
    {"H1a", Severity::kError, "Policy table Policies slice is nil",
     "%s: Policies slice is nil (defined but never bound to a state?)"},
    {"H1b", Severity::kError, "Policies length mismatch",
     "%s: Policies length (%d) != PolicyNames length (%d)"},
    {"H1c", Severity::kError, "PolicyTableIndex length mismatch",
     "config: PolicyTableIndex length (%d) != PolicyTables length (%d)"},
    {"H1d", Severity::kError, "Policy binding index out of range",
     "%s: %s %d out of range [0, %d)"},
    {"H1e", Severity::kError, "Policy table undersized for taxonomy",
     "%s: policy table has %d policies but taxonomy %q has %d values"},
    {"H3", Severity::kError, "Out-of-range write to policy-bound field",
     "machine %q: update set of %d into policy-bound taxonomy field %q is out of range [0, %d) for "
     "taxonomy %q (would drive the policy index out of bounds at runtime)"},
    {"I2", Severity::kError, "Event/frame regime has no wake source",
     "scheduling: work: %s requires at least one wake source (a set_next_wake action or a state "
     "dwell:) — without one NextWake stays 0 for every entity, the wake filter never gates "
     "anything, and every entity runs every turn (silently degrading to work: turn, almost "
     "certainly not intended)"},
    {"I5", Severity::kWarning, "clock: event has no wake sources",
     "clock: event has no wake sources (no dwell, no set_next_wake, no delayed emit_message); it "
     "will silently behave like clock: tick"},
    {"I6", Severity::kWarning, "set_next_wake no-op under work: turn",
     "set_next_wake is a no-op under work: turn (every entity is processed each turn regardless of "
     "NextWake)"},
    {"W2", Severity::kWarning, "dwell ignored under work: turn",
     "dwell: is ignored under work: turn (every entity is processed each turn regardless of "
     "NextWake)"},
    {"W3", Severity::kWarning, "dwell on passive machine never arms",
     "machine %q state %q: dwell: declared on a passive machine's state; passive entities never "
     "step, so the dwell never arms"},
    {"W4", Severity::kWarning, "dwell plus explicit set_next_wake",
     "machine %q state %q event %q: state declares both dwell: and a self-targeted set_next_wake "
     "action; the explicit action wins for steps that fire it"},
    {"W5", Severity::kWarning, "dwell: forever events never self-fire",
     "machine %q state %q: dwell: forever on a state that declares events — they can never "
     "self-fire (the entity sleeps until a message handler transitions it out)"},
    {"B1", Severity::kWarning, "Unreachable state",
     "machine %q state %q is unreachable: no transition or spawn-into-state edge leads to it from "
     "the init state or any spawn root"},
    {"B3", Severity::kWarning, "Structural sink state",
     "machine %q state %q is a structural sink: it has transition actions but every transition "
     "loops back to itself, so an entity can never leave"},
    {"F1a", Severity::kWarning, "Emit to sender has no handler",
     "machine %q emits message %q to sender %q, but %q has no handler for it (the message will "
     "always be dropped)"},
    {"F1b", Severity::kWarning, "Emit to reference has no handler",
     "machine %q emits message %q to reference %q (type %q), but %q has no handler for it (the "
     "message will always be dropped)"},
    {"F2", Severity::kWarning, "Handler for never-emitted message",
     "machine %q has a handler for message %q, but no machine emits it (dead handler — it can "
     "never fire)"},
    {"F4", Severity::kWarning, "Reference used but never written",
     "machine %q uses reference %q as %s, but no set_reference, new_entity references block, or "
     "seed ever writes it (the action operates through an unset reference and silently no-ops)"},
    {"F7", Severity::kWarning, "sender.<field> absent on sender",
     "machine %q handler %q (message %q) reads sender.%s, but sender machine %q has no field %q"},
    {"G9", Severity::kError, "Spawn policy on non-root machine",
     "machine %q declares a spawn policy but is spawned by other machines (new_entity); spawn "
     "policies are allowed only on root (seed) machines"},
    {"G10", Severity::kError, "min_active policy on passive-on-entry init state",
     "machine %q: spawn min_active can never be satisfied — init state %q is passive_on_entry, so "
     "every spawned instance is born passive and the full deficit respawns every turn"},
    {"L3", Severity::kWarning, "Spawn seed shadowed by load_file",
     "machine %q: spawn seed (%d) is shadowed by load_file %q (the file takes precedence at "
     "seeding)"},
    {"G3", Severity::kWarning, "match_field type incompatible across machines",
     "match_field has incompatible types across source and target machines — the population scan "
     "can never match (field %q: %q is %s, %q is %s; %s)"},
    {"G4a", Severity::kWarning, "set_reference scan reads wrong entity type",
     "set_reference population scan reads a different entity type than the slot it populates "
     "(machine %q, slot %q targets %q, scanned %q; %s)"},
    {"G4b", Severity::kWarning, "new_entity scan reads wrong entity type",
     "new_entity reference scan reads a different entity type than the spawned slot it populates "
     "(machine %q spawns %q, slot %q targets %q, scanned %q; %s)"},
    {"G5", Severity::kWarning, "new_entity source type mismatch",
     "new_entity reference source type does not match the spawned slot's declared target type "
     "(machine %q spawns %q, slot %q targets %q, source %s is %q; %s)"},
    {"G6", Severity::kWarning, "Self-reference slot never wired",
     "self-reference slot is dereferenced in a path but never wired by any set_reference or "
     "new_entity binding — the path always hits an unset handle (machine %q, slot %q)"},
    {"G8", Severity::kWarning, "Orphan machine never instantiated",
     "orphan machine %q is neither a seed type nor spawned by any other machine — it is never "
     "instantiated"},
    {"A7a", Severity::kError, "Template requires func: faker",
     "machine %q field %q: template is only valid with func: faker"},
    {"A7b", Severity::kError, "Faker requires a template",
     "machine %q field %q: func: faker requires a non-empty template"},
    {"A7c", Severity::kError, "Invalid faker generator", "machine %q field %q: %v"},
    {"A7d", Severity::kError, "Faker requires dimension or measure",
     "machine %q field %q: func: faker is only valid on a dimension or a measure"},
    {"A8a", Severity::kError, "Album requires func: asset",
     "machine %q field %q: album is only valid with func: asset"},
    {"A8b", Severity::kError, "Asset requires an album",
     "machine %q field %q: func: asset requires a non-empty album"},
    {"A8c", Severity::kError, "Unknown asset album", "machine %q field %q: unknown asset album %q"},
    {"A8d", Severity::kError, "Asset requires a dimension",
     "machine %q field %q: func: asset is only valid on a dimension"},
    {"K1", Severity::kError, "Inherit taxonomy field has no parent source",
     "machine %q: taxonomy field %q declares func: inherit but no reference slot's target declares "
     "taxonomy %q to inherit from; the value would stay at its default on every spawn"},
    {"K4", Severity::kError, "Catalog-backed field cannot be inherited",
     "machine %q field %q declares func: inherit, but reference %q resolves to catalog-backed "
     "field %q on machine %q (catalog %q); catalog-backed fields cannot be inherited"},
    {"K3a", Severity::kError, "Float-measure lookups value not numeric",
     "machine %q, field %q: a float measure consumes lookups taxonomy %q, so every lookup value "
     "must be a number; %q -> %v (%T) is not"},
    {"K3b", Severity::kError, "Categorical lookups value not a string",
     "machine %q, field %q: a categorical field consumes lookups taxonomy %q, so every lookup "
     "value must be a string; %q -> %v (%T) is a number"},
    {"F8", Severity::kError, "for_each message not accepted by child type",
     "%s: for_each message %q is not accepted by child type %q (collection %q)"},
    {"L2a", Severity::kWarning, "Seed file unavailable",
     "machine %q: seed file %q is unavailable (%s); seeding falls back to --seedCount at run time"},
    {"L2b", Severity::kWarning, "Seed header schema mismatch",
     "machine %q: seed file %q header column %q matches no field, reference, or state column; it "
     "is silently ignored at run time"},
}};

// Every handle names the rule whose code it carries.
static_assert(kRuleDefs[rules::Parse.index()].code == "parse");
// The asserts pin position, not just presence: a handle stores only a number, so a swapped pair of
// rows would otherwise make two handles silently report each other's rule.
static_assert(kRuleDefs[rules::Reference.index()].code == "reference");
static_assert(kRuleDefs[rules::A9.index()].code == "A9");
static_assert(kRuleDefs[rules::A10.index()].code == "A10");
// Example of what a shift does: S1a is handle 4, so a row inserted right after A10 would occupy
// kRuleDefs[4] and push S1a to 5. This assert then fails until the S1a handle and the ones after
// it are renumbered.
static_assert(kRuleDefs[rules::S1a.index()].code == "S1a");
static_assert(kRuleDefs[rules::S1b.index()].code == "S1b");
// S1c shows how argument order matters: its format takes the index length first and the machine
// count second, so lengths 2 and 3 print as "config: StateMachineIndex length (2) != StateMachines
// length (3)".
static_assert(kRuleDefs[rules::S1c.index()].code == "S1c");
static_assert(kRuleDefs[rules::S1d.index()].code == "S1d");
static_assert(kRuleDefs[rules::S1e.index()].code == "S1e");
static_assert(kRuleDefs[rules::S1f.index()].code == "S1f");
static_assert(kRuleDefs[rules::S1g.index()].code == "S1g");
static_assert(kRuleDefs[rules::S1h.index()].code == "S1h");
static_assert(kRuleDefs[rules::S2a.index()].code == "S2a");
static_assert(kRuleDefs[rules::S2b.index()].code == "S2b");
static_assert(kRuleDefs[rules::S2c.index()].code == "S2c");
static_assert(kRuleDefs[rules::S2d.index()].code == "S2d");
static_assert(kRuleDefs[rules::S3a.index()].code == "S3a");
static_assert(kRuleDefs[rules::S3b.index()].code == "S3b");
static_assert(kRuleDefs[rules::S4a.index()].code == "S4a");
static_assert(kRuleDefs[rules::S4b.index()].code == "S4b");
static_assert(kRuleDefs[rules::S4c.index()].code == "S4c");
static_assert(kRuleDefs[rules::S4d.index()].code == "S4d");
static_assert(kRuleDefs[rules::S5a.index()].code == "S5a");
static_assert(kRuleDefs[rules::S5b.index()].code == "S5b");
static_assert(kRuleDefs[rules::S6a.index()].code == "S6a");
static_assert(kRuleDefs[rules::S6b.index()].code == "S6b");
static_assert(kRuleDefs[rules::S6c.index()].code == "S6c");
static_assert(kRuleDefs[rules::S7a.index()].code == "S7a");
static_assert(kRuleDefs[rules::S7b.index()].code == "S7b");
static_assert(kRuleDefs[rules::S7c.index()].code == "S7c");
// S7d has the same title and format as S4c; the code is what separates the handler case from the
// event case, so the two must not be merged or matched by text.
static_assert(kRuleDefs[rules::S7d.index()].code == "S7d");
static_assert(kRuleDefs[rules::S7e.index()].code == "S7e");
// The column counts in the two probability rules differ by their own wording: S4d counts a stay
// column plus one per event, so 3 events expect 4 columns, while S7f counts one per handler, so 3
// handlers expect 3.
static_assert(kRuleDefs[rules::S7f.index()].code == "S7f");
static_assert(kRuleDefs[rules::S8.index()].code == "S8");
static_assert(kRuleDefs[rules::S9a.index()].code == "S9a");
static_assert(kRuleDefs[rules::S9b.index()].code == "S9b");
static_assert(kRuleDefs[rules::S9c.index()].code == "S9c");
static_assert(kRuleDefs[rules::S10a.index()].code == "S10a");
static_assert(kRuleDefs[rules::S10b.index()].code == "S10b");
static_assert(kRuleDefs[rules::S10c.index()].code == "S10c");
static_assert(kRuleDefs[rules::S10d.index()].code == "S10d");
static_assert(kRuleDefs[rules::S11a.index()].code == "S11a");
static_assert(kRuleDefs[rules::S11b.index()].code == "S11b");
static_assert(kRuleDefs[rules::S11c.index()].code == "S11c");
static_assert(kRuleDefs[rules::S12a.index()].code == "S12a");
static_assert(kRuleDefs[rules::S12b.index()].code == "S12b");
static_assert(kRuleDefs[rules::S12c.index()].code == "S12c");
static_assert(kRuleDefs[rules::S12d.index()].code == "S12d");
static_assert(kRuleDefs[rules::S13.index()].code == "S13");
static_assert(kRuleDefs[rules::J3a.index()].code == "J3a");
static_assert(kRuleDefs[rules::J3b.index()].code == "J3b");
static_assert(kRuleDefs[rules::J3c.index()].code == "J3c");
static_assert(kRuleDefs[rules::H1a.index()].code == "H1a");
static_assert(kRuleDefs[rules::H1b.index()].code == "H1b");
static_assert(kRuleDefs[rules::H1c.index()].code == "H1c");
static_assert(kRuleDefs[rules::H1d.index()].code == "H1d");
static_assert(kRuleDefs[rules::H1e.index()].code == "H1e");
static_assert(kRuleDefs[rules::H3.index()].code == "H3");
static_assert(kRuleDefs[rules::I2.index()].code == "I2");
static_assert(kRuleDefs[rules::I5.index()].code == "I5");
static_assert(kRuleDefs[rules::I6.index()].code == "I6");
static_assert(kRuleDefs[rules::W2.index()].code == "W2");
static_assert(kRuleDefs[rules::W3.index()].code == "W3");
static_assert(kRuleDefs[rules::W4.index()].code == "W4");
static_assert(kRuleDefs[rules::W5.index()].code == "W5");
static_assert(kRuleDefs[rules::B1.index()].code == "B1");
static_assert(kRuleDefs[rules::B3.index()].code == "B3");
// A name that occurs twice in a message needs two arguments. F1a has four verbs: the emitting
// machine, the message, the sender, and the sender again.
static_assert(kRuleDefs[rules::F1a.index()].code == "F1a");
static_assert(kRuleDefs[rules::F1b.index()].code == "F1b");
static_assert(kRuleDefs[rules::F2.index()].code == "F2");
static_assert(kRuleDefs[rules::F4.index()].code == "F4");
static_assert(kRuleDefs[rules::F7.index()].code == "F7");
static_assert(kRuleDefs[rules::G9.index()].code == "G9");
static_assert(kRuleDefs[rules::G10.index()].code == "G10");
// L3 sits between G10 and G3. The order is the declared one, not sorted by code, and sorting the
// rows would break every handle whose position moved.
static_assert(kRuleDefs[rules::L3.index()].code == "L3");
static_assert(kRuleDefs[rules::G3.index()].code == "G3");
static_assert(kRuleDefs[rules::G4a.index()].code == "G4a");
static_assert(kRuleDefs[rules::G4b.index()].code == "G4b");
static_assert(kRuleDefs[rules::G5.index()].code == "G5");
static_assert(kRuleDefs[rules::G6.index()].code == "G6");
static_assert(kRuleDefs[rules::G8.index()].code == "G8");
static_assert(kRuleDefs[rules::A7a.index()].code == "A7a");
static_assert(kRuleDefs[rules::A7b.index()].code == "A7b");
static_assert(kRuleDefs[rules::A7c.index()].code == "A7c");
static_assert(kRuleDefs[rules::A7d.index()].code == "A7d");
static_assert(kRuleDefs[rules::A8a.index()].code == "A8a");
static_assert(kRuleDefs[rules::A8b.index()].code == "A8b");
static_assert(kRuleDefs[rules::A8c.index()].code == "A8c");
static_assert(kRuleDefs[rules::A8d.index()].code == "A8d");
static_assert(kRuleDefs[rules::K1.index()].code == "K1");
// K4 comes before K3a in both the table and the handles (90, then 91), so the numeric part of a
// code says nothing about its index.
static_assert(kRuleDefs[rules::K4.index()].code == "K4");
// The K3a format ends in both %v and %T, which print a value and its type, and each verb consumes
// its own argument. Together with the four names before them, the rule takes six arguments.
static_assert(kRuleDefs[rules::K3a.index()].code == "K3a");
static_assert(kRuleDefs[rules::K3b.index()].code == "K3b");
static_assert(kRuleDefs[rules::F8.index()].code == "F8");
static_assert(kRuleDefs[rules::L2a.index()].code == "L2a");
// L2b is index 95, the last slot of a 96-entry array. With a row missing, the array's tail would
// be filled with an empty RuleDef and this assert would fail; with a row too many, the initializer
// would not compile. When kRuleCount grows, a row, a handle and an assert must be added together,
// since a blank new slot is noticed only by an assert that names it.
static_assert(kRuleDefs[rules::L2b.index()].code == "L2b");

}  // namespace

// Converts the constexpr table to Rule objects on the first call and returns a view of the same
// vector afterwards. The language guarantees that a local static is initialized once even when
// several threads make the first call together.
std::span<const Rule> RuleCatalogue() {
  static const std::vector<Rule> catalogue = [] {
    std::vector<Rule> out;
    out.reserve(kRuleDefs.size());
    // Rows are appended in table order without filtering, so position i in the vector is position
    // i in kRuleDefs. That is what lets the compile-time checks on the table also hold for the
    // lookup in RuleRef::rule.
    for (const RuleDef& d : kRuleDefs) {
      out.push_back(
          Rule{std::string(d.code), d.severity, std::string(d.title), std::string(d.format)});
    }
    return out;
  }();
  // The span borrows the static vector. It stays valid after the return because the vector is
  // const and is never resized once built.
  return catalogue;
}

// Both the conversion to const Rule& and operator-> go through this lookup. The index is not
// checked here, so a handle must be below kRuleCount; the named ones run from 0 to 95. The
// reference points into the catalogue and is not a copy.
const Rule& RuleRef::rule() const { return RuleCatalogue()[index_]; }

// --- issues ---

std::string ValidationIssue::String() const {
  if (Position.Line > 0) return Sprintf("line %d: %s", Position.Line, Message);
  return Message;
}

// Common base of Newf, ForPath and AtPosition, which format the message first and then add a path
// or a position if they have one. The message is taken as finished text; it is not formatted
// again, so a percent sign in it is harmless.
ValidationIssue New(const Rule& rule, Stage stage, std::string message) {
  ValidationIssue out;
  out.Message = std::move(message);
  out.Stage = stage;
  // Copies the rule, strings included, so the issue does not depend on the catalogue or on the
  // lifetime of the caller's rule. An issue decoded from JSON can thus have the same shape.
  out.Rule = rule;
  return out;
}

IssueList Resolve(const IssueList& issues, const provenance::SourceMap* source_map) {
  // Works on a full copy, so the caller's list keeps its old paths and positions, and indexes into
  // the two lists correspond.
  IssueList out = issues;
  for (ValidationIssue& is : out) {
    // Done before the null check so that Path is filled even without a source map. The old Path is
    // always overwritten: an issue read back from JSON has an empty structured path, so resolving
    // it would lose the Path text it was decoded with.
    is.Path = is.path.Key();
    if (source_map == nullptr) continue;
    // A position the map cannot improve on (an empty path, or one it does not know) is
    // kept: a loader finding in the same list keeps its own line.
    provenance::Position pos = source_map->Lookup(is.path);
    // Replaces the position as a whole, line and column together, so the two never come from
    // different sources.
    if (pos.Known()) is.Position = pos;
  }
  return out;
}

// Stops at the first error. An empty list and a list holding only warnings both give false.
bool HasErrors(std::span<const ValidationIssue> issues) {
  for (const ValidationIssue& is : issues) {
    if (is.IsError()) return true;
  }
  return false;
}

// --- JSON ---

void WriteRuleJSON(json::Writer& w, const Rule& rule) {
  // The key names follow the Rule fields: "message" carries the title and "description" the raw
  // format with its verbs unfilled. For S1a these are "Config name is empty" and "config: name is
  // empty".
  w.BeginObject();
  w.Key("code").String(rule.Code);
  w.Key("severity").String(SeverityText(rule.Severity));
  w.Key("message").String(rule.Message);
  w.Key("description").String(rule.Description);
  w.EndObject();
}

// Writes the textual Path rather than the structured one, so an issue from ForPath that has not
// been through Resolve appears here without a "path" key.
void WriteIssueJSON(json::Writer& w, const ValidationIssue& is) {
  w.BeginObject();
  w.Key("message").String(is.Message);
  // Leaving the key out loses nothing, because DecodeIssueJSON reads a missing "path" as an empty
  // string.
  if (!is.Path.empty()) w.Key("path").String(is.Path);
  // Only the key is written here; the next call must supply exactly one value for it. The "rule"
  // key below follows the same pattern, with WriteRuleJSON writing its object.
  w.Key("position");
  provenance::WritePositionJSON(w, is.Position);
  w.Key("stage").String(StageText(is.Stage));
  w.Key("rule");
  WriteRuleJSON(w, is.Rule);
  w.EndObject();
}

// Emits the issues in list order inside one array; an empty span gives an empty array.
void WriteIssuesJSON(json::Writer& w, std::span<const ValidationIssue> issues) {
  w.BeginArray();
  for (const ValidationIssue& is : issues) WriteIssueJSON(w, is);
  w.EndArray();
}

// The writer fills the local string through the pointer it is given, and WriteIssueJSON closes its
// outer object before the string is returned.
std::string IssueJSON(const ValidationIssue& is) {
  std::string out;
  json::Writer w(&out);
  WriteIssueJSON(w, is);
  return out;
}

namespace {

// Builds the shared type error. The wanted type carries its article because it is placed straight
// after "is not": key "line" with "a number" gives: decoding issue: "line" is not a number.
Error WrongType(std::string_view key, std::string_view want) {
  return Errorf("decoding issue: %q is not %s", key, want);
}

// Treats a missing key and a JSON null alike: success, with *out left as it was. The caller's
// initial value is therefore the default, and a reused buffer has to be cleared first. *out is
// also untouched when the type is wrong.
Status ReadString(const json::Value& obj, std::string_view key, std::string* out) {
  const json::Value* v = obj.Find(key);
  if (v == nullptr || v->IsNull()) return Ok();
  if (v->kind != json::Value::Kind::kString) return Fail(WrongType(key, "a string"));
  *out = v->text;
  return Ok();
}

// Same contract as ReadString for missing and null keys. A number is held as text in the JSON
// value, so it is parsed here, and *out is assigned only after the parse succeeded.
Status ReadInt(const json::Value& obj, std::string_view key, int* out) {
  const json::Value* v = obj.Find(key);
  if (v == nullptr || v->IsNull()) return Ok();
  if (v->kind != json::Value::Kind::kNumber) return Fail(WrongType(key, "a number"));
  // Base 10 with a 32-bit limit, so an accepted value lies between -2147483648 and 2147483647 and
  // the later cast from int64_t to int cannot cut it.
  Result<int64_t> n = ParseInt(v->text, 10, 32);
  // Names the key and wraps the parser's own error, so the cause stays attached.
  if (!n) return Fail(Errorf("decoding issue: %q: %w", key, n.error()));
  *out = static_cast<int>(*n);
  return Ok();
}

// A null return has two meanings: the key is absent or null, with *err untouched, or the value has
// the wrong type, with *err set. Callers must test the error after a null result. A non-null
// pointer refers to a value inside obj and must not outlive it.
const json::Value* ObjectAt(const json::Value& obj, std::string_view key, Error* err) {
  const json::Value* v = obj.Find(key);
  if (v == nullptr || v->IsNull()) return nullptr;
  if (v->kind != json::Value::Kind::kObject) {
    *err = WrongType(key, "an object");
    return nullptr;
  }
  return v;
}

}  // namespace

// Reads the keys one by one and gives up at the first bad one, so the caller gets either a
// complete issue or an error, never a half-filled record. An empty object is accepted: it yields
// an empty message, stage validation and severity error, so its IsError() is true.
Result<ValidationIssue> DecodeIssueJSON(const json::Value& v) {
  if (v.kind != json::Value::Kind::kObject) {
    return Fail(NewError("decoding issue: not a JSON object"));
  }
  ValidationIssue out;
  // Scratch buffer shared by the stage and severity words, which are converted to enums right
  // after being read.
  std::string word;
  if (auto s = ReadString(v, "message", &out.Message); !s) return Fail(s.error());
  if (auto s = ReadString(v, "path", &out.Path); !s) return Fail(s.error());
  Error err;
  if (const json::Value* pos = ObjectAt(v, "position", &err)) {
    if (auto s = ReadInt(*pos, "line", &out.Position.Line); !s) return Fail(s.error());
    if (auto s = ReadInt(*pos, "col", &out.Position.Col); !s) return Fail(s.error());
  }
  // Has to come after the block above, since a "position" of the wrong type skips that block just
  // as a missing one does. Returning here also means err is still unset when it is reused for
  // "rule".
  if (err) return Fail(err);
  if (auto s = ReadString(v, "stage", &word); !s) return Fail(s.error());
  // With no "stage" key the word is still empty and reads as kValidation.
  out.Stage = ParseStage(word);
  // The rule is taken as written in the JSON and not looked up by code, so a code unknown to the
  // catalogue decodes as well. Without a "rule" object the defaults remain: empty texts and
  // severity error.
  if (const json::Value* rule = ObjectAt(v, "rule", &err)) {
    if (auto s = ReadString(*rule, "code", &out.Rule.Code); !s) return Fail(s.error());
    // ReadString leaves the buffer alone when the key is missing, so the stage word would
    // otherwise be read as the severity. With stage "warning" and no severity, the rule would
    // become a warning instead of the default error.
    word.clear();
    if (auto s = ReadString(*rule, "severity", &word); !s) return Fail(s.error());
    out.Rule.Severity = ParseSeverity(word);
    if (auto s = ReadString(*rule, "message", &out.Rule.Message); !s) return Fail(s.error());
    if (auto s = ReadString(*rule, "description", &out.Rule.Description); !s) {
      return Fail(s.error());
    }
  }
  // Separates a "rule" of the wrong type from a missing one; without this test, a rule given as a
  // string would be dropped and the issue would decode with an empty rule.
  if (err) return Fail(err);
  return out;
}

}  // namespace fen::issue
