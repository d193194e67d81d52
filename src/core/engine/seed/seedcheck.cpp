#include "core/engine/seed/seedcheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/csv/csv.h"
#include "platform/paths/paths.h"
#include "platform/text/text.h"

namespace fen::seed {

namespace {

namespace rules = issue::rules;

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Reads a regular file whole. The file is opened without blocking and checked on its own
// descriptor, so a pipe or device put in its place is never read.
Result<std::string> readRegularFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail(Errorf("open %s: %s", path, ErrnoText(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(Errorf("open %s: %s", path, ErrnoText(errno)));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("open %s: not a regular file", path));
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("read %s: %s", path, ErrnoText(errno)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

issue::ValidationIssue unavailable(const model::StateMachine& sm, std::string_view reason) {
  return issue::Newf(rules::L2a, issue::Stage::kValidation, sm.Name, sm.LoadFile, reason);
}

}  // namespace

SeedFile ValidSeedFile(std::string_view loadFile, std::string_view dir) {
  SeedFile out;
  if (loadFile.empty() || dir.empty()) return out;
  out.Path = paths::Join(dir, loadFile);
  if (!paths::IsLocal(loadFile)) return out;
  struct stat st;
  out.Valid = ::stat(out.Path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  return out;
}

Result<SeedHeader> seedReadHeader(const std::string& path) {
  Result<std::string> text = readRegularFile(path);
  if (!text) return Fail(text.error());
  SeedHeader out;
  csv::Reader reader(*text);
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

issue::IssueList ValidateSeeds(const model::Config& cfg, const load::ConfigSource& source) {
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
    const SeedFile file = ValidSeedFile(sm->LoadFile, dir);
    if (!file.Valid) {
      out.push_back(unavailable(*sm, kNoReadableSeedFile));
      continue;
    }
    Result<SeedHeader> header = seedReadHeader(file.Path);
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
