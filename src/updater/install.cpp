#include "updater/install.h"

#include <fmt/format.h>

#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/files.h"
#include "updater/check.h"
#include "updater/download.h"

namespace tl {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxJournalBytes = 64u << 10;

// A relative path that stays inside the folder it is relative to.
bool staysInside(const fs::path& rel) {
  if (rel.empty() || rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) return false;
  for (const auto& part : rel)
    if (part == ".." || part == ".") return false;
  return true;
}

Error writeJournal(const fs::path& journal, const fs::path& mods, const InstallPlan& p,
                   const std::string& failure) {
  const fs::path updates = updateFolder(mods);
  ojson j{{"target", pathToUTF8(p.target.filename())},
          {"fresh", slashPath(p.fresh.lexically_relative(updates))},
          {"backup", p.backup.empty() ? std::string() : slashPath(p.backup.lexically_relative(updates))},
          {"sha256", p.sha256},
          {"size", p.size},
          {"name", p.name},
          {"version", p.version},
          {"id", p.id}};
  if (!failure.empty()) j["failed"] = failure;
  return writeJSONFile(journal, j, WriteKind::Durable);
}

struct Journal {
  InstallPlan plan;
  std::string failure;  // the last failure logged
};

Result<Journal> readJournal(const fs::path& journal, const fs::path& mods) {
  auto text = platform::readWholeFile(journal, kMaxJournalBytes);
  if (!text) return fail(text.error());
  auto j = parseJSON(*text);
  if (!j || !j->is_object()) return fail("the install record is damaged");
  const fs::path target = pathFromUTF8(jstrOr(*j, "target"));
  const fs::path fresh = pathFromUTF8(jstrOr(*j, "fresh"));
  const std::string backup = jstrOr(*j, "backup");
  if (target.empty() || target != target.filename() || !staysInside(target) || !staysInside(fresh) ||
      (!backup.empty() && !staysInside(pathFromUTF8(backup))))
    return fail("the install record is damaged");
  const fs::path updates = updateFolder(mods);
  Journal out;
  out.plan = InstallPlan{mods / target,
                         updates / fresh,
                         backup.empty() ? fs::path() : updates / pathFromUTF8(backup),
                         asciiLower(jstrOr(*j, "sha256")),
                         jintOr(*j, "size"),
                         jstrOr(*j, "name"),
                         jstrOr(*j, "version"),
                         jstrOr(*j, "id")};
  out.failure = jstrOr(*j, "failed");
  return out;
}

// Whether the file is the new one: its size and SHA-256 are the plan's.
bool isFresh(const fs::path& p, const InstallPlan& plan) {
  if (!platform::isRegularFile(p)) return false;
  auto h = fileSHA256(p);
  return h && h->bytes == plan.size && h->hex == plan.sha256;
}

bool sameFile(const fs::path& a, const fs::path& b) {
  auto ha = fileSHA256(a);
  auto hb = fileSHA256(b);
  return ha && hb && ha->bytes == hb->bytes && ha->hex == hb->hex;
}

void dropJournal(const fs::path& journal) {
  removeQuietly(journal);
  platform::flushFolder(journal.parent_path());
}

}  // namespace

fs::path journalFolder(const fs::path& mods) { return updateFolder(mods) / "installing"; }

bool installsPending(const fs::path& mods) {
  auto files = platform::listOwnFiles(journalFolder(mods));
  if (!files) return platform::pathExists(journalFolder(mods));  // unreadable: in doubt, pending
  for (const auto& f : *files)
    if (endsWith(pathToUTF8(f.name), ".json")) return true;
  return false;
}

Error moveFileFn(const fs::path& src, const fs::path& dst) { return moveFile(src, dst); }

SwapResult installFile(const fs::path& journal, const fs::path& mods, const InstallPlan& p,
                       const MoveFn& move, const std::function<void(const InstallPlan&)>& finish,
                       const CutPoint& cut) {
  const auto cutShort = [&] { return cut && cut(); };
  const SwapResult killed{SwapStage::Cut, Error("cut short"), false};
  if (auto err = makeDirs(journal.parent_path())) return {SwapStage::Journal, err};
  if (auto err = writeJournal(journal, mods, p, "")) return {SwapStage::Journal, err};
  if (cutShort()) return killed;
  if (!p.backup.empty()) {
    Error err = move(p.target, p.backup);
    if (cutShort()) return killed;
    if (err) {
      // A copy that was made before the old file refused to go stays out of the backup folder.
      // Should the old file be gone all the same, the journal stays for the recovery.
      if (platform::isRegularFile(p.target)) {
        removeQuietly(p.backup);
        removeQuietly(moveTempOf(p.backup));
        dropJournal(journal);
      }
      return {SwapStage::Aside, err};
    }
  }
  if (Error err = move(p.fresh, p.target)) {
    if (cutShort()) return killed;
    if (p.backup.empty()) {
      // A copy that reached the target before its source refused to go is finished by the
      // recovery; otherwise nothing changed.
      if (!platform::pathExists(p.target)) dropJournal(journal);
      return {SwapStage::In, err};
    }
    Error back = move(p.backup, p.target);
    if (cutShort()) return killed;
    if (back)
      return {SwapStage::In,
              errorf("update failed and the old mod could not be put back - it is in {}: {}",
                     pathToUTF8(p.backup), err.message()),
              false};
    dropJournal(journal);
    return {SwapStage::In, err};
  }
  if (cutShort()) return killed;
  if (finish) finish(p);
  if (cutShort()) return killed;
  dropJournal(journal);
  return {};
}

std::optional<Recovered> recoverInstall(const fs::path& journal, const fs::path& mods, const MoveFn& move,
                                        const std::function<void(const InstallPlan&)>& finish) {
  if (!platform::pathExists(journal) || !platform::isFolder(mods)) return std::nullopt;
  Recovered r;
  auto j = readJournal(journal, mods);
  if (!j) {
    // Nothing in it can be trusted to move files by; what it named stays where it is.
    r.err = j.error();
    dropJournal(journal);
    return r;
  }
  r.plan = j->plan;
  const InstallPlan& p = r.plan;
  // Partial copies of a move cut short: the files they were copied from are still there.
  removeQuietly(moveTempOf(p.target));
  if (!p.backup.empty()) removeQuietly(moveTempOf(p.backup));

  auto done = [&](Recovery outcome, bool moved) {
    r.outcome = outcome;
    r.moved = moved;
    if (outcome == Recovery::Finished && finish) finish(p);
    dropJournal(journal);
    return r;
  };
  if (platform::isRegularFile(p.target)) {
    if (isFresh(p.target, p)) {
      // The new file is in place; a copy cut short before its source went leaves that source.
      if (platform::isRegularFile(p.fresh) && p.fresh != p.target) removeQuietly(p.fresh);
      return done(Recovery::Finished, false);
    }
    // The old file is still (or again) in place; a backup that is its twin was a copy whose source
    // had not gone yet.
    if (!p.backup.empty() && platform::isRegularFile(p.backup) && sameFile(p.backup, p.target))
      removeQuietly(p.backup);
    return done(Recovery::RolledBack, false);
  }
  Error why;
  if (isFresh(p.fresh, p)) {
    why = move(p.fresh, p.target);
    if (!why) return done(Recovery::Finished, true);
  }
  if (!p.backup.empty() && platform::isRegularFile(p.backup)) {
    Error back = move(p.backup, p.target);
    if (!back) return done(Recovery::RolledBack, true);
    why = back;
  } else if (!why) {
    if (p.backup.empty()) return done(Recovery::RolledBack, false);  // there was nothing before either
    r.err = Error("neither the new zip nor the old one is left");
    dropJournal(journal);
    return r;
  }
  // A move failed (a full disk, a file held open): tried again next time, logged once.
  r.err = why;
  r.repeated = j->failure == why.message();
  if (!r.repeated) ignore(writeJournal(journal, mods, p, why.message()));
  return r;
}

std::string recoveryText(const Recovered& r, std::string_view what) {
  switch (r.outcome) {
    case Recovery::Finished:
      return r.moved ? fmt::format("{} was cut short - finished it from the downloaded zip", what)
                     : fmt::format("{} was cut short after the new zip was in place - finished it", what);
    case Recovery::RolledBack:
      if (r.moved)
        return fmt::format("{} was cut short - rolled back: the old zip is back from {}", what,
                           pathToUTF8(r.plan.backup));
      return r.plan.backup.empty()
                 ? fmt::format("{} was cut short - rolled back: nothing had been put in place", what)
                 : fmt::format("{} was cut short - rolled back: the old zip had stayed in place", what);
    case Recovery::Failed:
      break;
  }
  return fmt::format("{} was cut short and could not be finished or rolled back: {}", what, r.err.message());
}

}  // namespace tl
