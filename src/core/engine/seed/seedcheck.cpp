#include "core/engine/seed/seedcheck.h"

#include <utility>

#include "platform/csv/csv.h"
#include "platform/files/files.h"
#include "platform/files/localfile.h"
#include "platform/paths/paths.h"
#include "platform/text/text.h"

namespace fen::seed {

namespace {

namespace rules = issue::rules;

constexpr size_t kPiece = 64 * 1024;

issue::ValidationIssue unavailable(const model::StateMachine& sm, std::string_view reason) {
  return issue::Newf(rules::L2a, issue::Stage::kValidation, sm.Name, sm.LoadFile, reason);
}

}  // namespace

SeedFile ValidSeedFile(std::string_view loadFile, std::string_view dir,
                       const files::Reader& reader) {
  SeedFile out;
  if (loadFile.empty() || dir.empty()) return out;
  // The rules every file named beside a scenario follows (catalogs too): local, no symbolic
  // link out of the directory, a regular file. No size limit: the file is read record by
  // record, never whole. Whether it is there with content is the reader's answer (the disk,
  // or files held in memory).
  const files::LocalFile file = files::ResolveLocalFile(dir, loadFile, files::kNoByteLimit);
  out.Path = file.Path;
  out.Valid = file.Fault == files::LocalFault::kNone && reader.IsNonEmptyRegularFile(out.Path);
  return out;
}

Result<SeedHeader> seedReadHeader(const std::string& path, const files::Reader& files) {
  // A pipe or device put in the file's place is refused without being read, so it cannot
  // block a compile.
  Result<std::unique_ptr<files::Stream>> stream = files.Open(path, {.regular_only = true});
  if (!stream) return Fail(stream.error());
  std::vector<char> piece(kPiece);
  csv::Reader reader([&]() -> Result<std::string_view> {
    Result<size_t> n = (*stream)->Read(piece);
    if (!n) return Fail(n.error());
    return std::string_view(piece.data(), *n);
  });
  SeedHeader out;
  csv::Record record;
  bool first = true;
  for (;;) {
    Result<bool> more = reader.Read(&record);
    if (!more) return Fail(Errorf("reading CSV: %w", more.error()));
    if (!*more) break;
    if (first) {
      out.Header = record;
      first = false;
    } else {
      ++out.Rows;
    }
  }
  return out;
}

bool seedKnownColumn(std::string_view header, const model::StateMachine& sm) {
  if (header == "StateMachine" || header == "current_state" || header == "state") return true;
  if (sm.ReferenceIndex.contains(header)) return true;
  if (header.size() > 3 && HasSuffix(header, "_id") &&
      sm.ReferenceIndex.contains(header.substr(0, header.size() - 3))) {
    return true;
  }
  return sm.FieldIndex.contains(header);
}

issue::IssueList ValidateSeeds(const model::Config& cfg, const load::ConfigSource& source,
                               const files::Reader& reader) {
  issue::IssueList out;
  if (cfg.Plan.SeedTypes.empty()) return out;
  const std::string dir = load::SourceDir(source);
  for (const std::string& name : cfg.Plan.SeedTypes) {
    const model::StateMachine* sm = cfg.GetStateMachine(name);
    if (sm == nullptr || sm->LoadFile.empty()) continue;
    // Without a scenario directory no file can be found, whatever the load file says.
    if (!dir.empty() && !paths::IsLocal(sm->LoadFile)) {
      out.push_back(unavailable(*sm, kNotLocal));
      continue;
    }
    const SeedFile file = ValidSeedFile(sm->LoadFile, dir, reader);
    if (!file.Valid) {
      out.push_back(unavailable(*sm, kNoReadableSeedFile));
      continue;
    }
    Result<SeedHeader> header = seedReadHeader(file.Path, reader);
    if (!header) {
      out.push_back(unavailable(*sm, kNotCSV));
      continue;
    }
    if (header->Rows == 0) {
      out.push_back(unavailable(*sm, kNoDataRows));
      continue;
    }
    for (const std::string& column : header->Header) {
      if (seedKnownColumn(column, *sm)) continue;
      out.push_back(
          issue::Newf(rules::L2b, issue::Stage::kValidation, sm->Name, sm->LoadFile, column));
    }
  }
  return out;
}

}  // namespace fen::seed
