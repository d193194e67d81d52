// The resolved-scenario dump: a compiled Config as one JSON document, every index the
// compiler stored resolved back to the name it stands for.
//
//   diagnostics::DumpResult doc = diagnostics::BuildDump(*cfg);
//   Status st = diagnostics::WriteDump(doc, out);   // encoded whole, then one write
//
// Which empty form a key takes (left out, null, [] or {}) is part of the document and is
// fixed per key by WriteDump; the records below hold plain values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/compile/diagnostics/diagnostics.h"
#include "core/engine/model/config.h"
#include "platform/errors/errors.h"

namespace fen::diagnostics {

struct ExecutionPlanDump {
  std::vector<std::string> SeedTypes;            // null when empty
  std::vector<std::string> SpawnPolicies;        // left out when empty
  std::vector<std::vector<int64_t>> Partitions;  // null when empty
  std::vector<int64_t> Independent;              // null when empty
  std::vector<std::string> Passive;              // left out when empty
};

struct RegimeDump {
  std::string Clock, Work, Update, Order;
};

struct TimingDump {
  std::string TurnDuration;  // "24h0m0s"
  std::string StartTime;     // RFC 3339, whole seconds
};

struct TaxonomyNormalizationEntry {
  std::string TaxonomyName;
  std::string ParentValue;  // left out when empty
  std::map<std::string, double> Distribution;
  bool EpsilonApplied = false;
};

struct TaxonomyOrderEntry {
  std::string Name;
  int64_t Idx = 0;
  int64_t Position = 0;
  bool IsRoot = false;
  std::string DependencyName;  // left out when empty
  std::vector<std::string> Values;
  std::map<std::string, int64_t> ValueIndex;  // always an object
};

struct FieldMappingSlot {
  std::string Name;
  int64_t FieldIndex = 0;
  int64_t ValueType = 0;
  int64_t SliceIndex = 0;
  std::string TaxonomyName;  // left out when empty
  std::string CatalogName;   // left out when empty
  bool IsSystem = false;     // left out when false
  bool IsFamily = false;     // left out when false
};

struct FieldMappingEntry {
  std::string MachineName;
  int64_t IntCount = 0, FloatCount = 0, AgeIdx = 0, TurnIdx = 0;
  std::vector<FieldMappingSlot> Fields;       // always a list
  std::map<std::string, int64_t> FieldIndex;  // always an object
};

struct ProbabilityMatrixEntry {
  std::string MachineName, StateName, SelectorKind;
  std::vector<std::string> Columns;  // "stay", then the event names
  std::vector<int64_t> AgeKeys;      // left out when empty
  std::vector<std::vector<double>> Rows;
};

struct DwellDumpEntry {
  std::string MachineName, StateName;
  std::shared_ptr<const model::DwellSpec> Dwell;  // left out when absent
  bool DwellDefaulted = false;                    // left out when false
  bool PassiveOnEntry = false;                    // left out when false
};

struct PolicyDumpPolicy {
  std::string PolicyName;
  std::vector<int64_t> AgeKeys;  // left out when empty
  std::vector<std::vector<double>> Rows;
};

struct PolicyTableDumpEntry {
  std::string Name;
  std::vector<PolicyDumpPolicy> Policies;  // null when empty
};

struct BracketDump {
  int64_t FamilyBaseIdx = 0;
  int64_t FamilySize = 0;
  std::string Source;
  int64_t SourceIdx = -1;
  std::string CatalogName;  // left out when empty
};

// Where a condition or action stands, and the selector of its handler group.
struct DumpPlace {
  std::string MachineName;
  std::string StateName, EventName, HandlerMessage, SelectorKind;  // each left out when empty
};

struct ConditionEntry {
  DumpPlace Place;
  int64_t FieldIndex = -1;
  std::string FieldName;  // always written; "" when the index names no field
  std::string Operator;   // always written
  int64_t ValueType = 0;
  int64_t IntValue = 0;   // left out when 0
  double FloatValue = 0;  // left out when 0
  std::optional<BracketDump> Bracket;
};

// Integer keys of an action row are left out when 0 (a real index 0 is told from none by
// the name beside it); strings are left out when empty.
struct ActionEntry {
  DumpPlace Place;
  std::string ActionType;  // always written
  int64_t FieldIndex = 0;
  std::string FieldName;
  std::string Operator;
  model::Scalar Value;  // left out when none
  std::string TargetEntityName;
  int64_t TargetEntityIdx = 0;
  std::string TargetStateName;
  int64_t TargetStateIdx = 0;
  int64_t ReferenceIdx = 0;
  std::string ReferenceName;
  int64_t MessageIdx = 0;
  std::string MessageName;
  std::optional<BracketDump> Bracket;
  std::string Visibility;
  std::string BindName;
  int64_t CollectionIdx = 0;
  std::string CollectionName;
  int64_t ChildFieldIdx = 0;
  std::string ChildFieldName;
  std::string AggOp;
};

struct CrossReferenceSlotEntry {
  int64_t SlotIndex = 0;
  std::string Name;
  int64_t EntityIdx = -1;
  std::string TargetMachine;  // always written
};

struct CrossReferenceEntry {
  std::string MachineName;
  std::vector<CrossReferenceSlotEntry> ReferenceSlots;  // always a list
  std::string InitStateName;                            // always written
  std::vector<std::string> LinkedActions;               // null when empty
};

struct TaxonomyReferenceEntry {
  std::string MachineName, FieldName;
  int64_t FieldIndex = 0;
  std::string TaxonomyName;
  bool Resolved = false;
};

struct CatalogDumpEntry {
  std::string Name;
  std::vector<std::string> AttrNames;
  std::vector<std::map<std::string, model::Scalar>> Entries;  // always a list
};

// The whole document, keys in this order.
struct DumpResult {
  std::string ConfigName;
  ExecutionPlanDump Plan;
  RegimeDump Regime;
  std::optional<TimingDump> Timing;                               // left out when absent
  std::vector<TaxonomyNormalizationEntry> TaxonomyNormalization;  // null when empty
  std::vector<TaxonomyOrderEntry> TaxonomyOrder;                  // [] when empty
  std::vector<FieldMappingEntry> FieldMappings;                   // [] when empty
  std::vector<ProbabilityMatrixEntry> ProbabilityMatrices;        // null when empty
  std::vector<DwellDumpEntry> Dwells;                             // left out when empty
  std::optional<std::vector<PolicyTableDumpEntry>> PolicyTables;  // left out without tables
  std::vector<ConditionEntry> Conditions;                         // null when empty
  std::vector<ActionEntry> Actions;                               // null when empty
  std::vector<CrossReferenceEntry> CrossReferences;               // [] when empty
  std::vector<TaxonomyReferenceEntry> TaxonomyReferences;         // null when empty
  std::vector<std::string> MessageNames;                          // null when empty
  std::map<std::string, int64_t> MessageNameIndex;                // null when empty
  std::optional<std::map<std::string, std::vector<std::string>>> MessagePayloadKeys;  // null
  std::optional<std::map<std::string, std::vector<std::string>>> MessagePayloadDims;  // null
  int64_t MessageCascadeDepth = 0;
  int64_t DefaultTurns = 0;
  std::optional<std::vector<CatalogDumpEntry>> Catalogs;  // null without catalogs
  std::map<std::string, int64_t> StateMachineIndex;       // null when empty
  std::map<std::string, int64_t> PolicyTableIndex;        // null when empty
};

// The document of cfg. Never fails: every stored index is tested before it is followed.
DumpResult BuildDump(const model::Config& cfg);

// The document as JSON (two-space indent, one final newline), encoded whole and then
// written in one piece: a number JSON cannot hold (NaN, infinities) writes nothing and
// fails with the encoder's error ("json: unsupported value: NaN"); otherwise the error is
// the writer's.
[[nodiscard]] Status WriteDump(const DumpResult& doc, TextWriter& w);
// The encoding alone.
[[nodiscard]] Result<std::string> EncodeDump(const DumpResult& doc);

// BuildDump, then WriteDump to out (the process's standard output for the command line).
[[nodiscard]] Status DumpToStdout(const model::Config& cfg, std::FILE* out = stdout);

}  // namespace fen::diagnostics
