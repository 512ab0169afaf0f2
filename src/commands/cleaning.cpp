// The four cleaning commands: the window's thread decodes the rows and hands them to a
// worker, which cleans them, keeps the table in the store of its kind and tells the
// page, or tells the page why not and keeps nothing.
#include "commands/cleaning.h"

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "commands/commands.h"
#include "commands/stores.h"
#include "engine/cleaning/cleaning.h"

namespace varnetta::commands {

namespace {

using Cleaning = engine::Result<engine::LedgerTable> (*)(const engine::JsonRows&, const engine::JsonList&,
                                                         const engine::ClearingBalance&, engine::BalanceStyle);

struct CleaningKind {
  std::string_view command;
  Cleaning clean;
  std::optional<engine::DataKind> store;  // none: the balance slot
  std::string_view finished_event;
  std::string_view error_event;
};

constexpr CleaningKind kBalance{"cleaning_balance", engine::clean_balance, std::nullopt, "cleaned_balance",
                                "balance_error"};
constexpr CleaningKind kJournal{"cleaning_chronological", engine::clean_journal, engine::DataKind::journal,
                                "cleaned_chronological", "chronological_error"};
constexpr CleaningKind kAuxiliaryBalance{"cleaning_auxiliary", engine::clean_auxiliary_balance,
                                         engine::DataKind::auxiliary_balance, "cleaned_auxiliary", "auxiliary_error"};
constexpr CleaningKind kAuxiliaryDetail{"cleaning_subsidiary", engine::clean_auxiliary_detail,
                                        engine::DataKind::auxiliary_detail, "cleaned_subsidiary", "subsidiary_error"};

void run_cleaning(const CleaningKind& kind, CleaningJob job) {
  auto table = guarded(kind.command, [&] { return kind.clean(job.data, job.columns, job.clearing, job.style); });
  // The page's rows can be a hundred megabytes; the table no longer needs them.
  job.data = {};
  job.columns = {};
  if (!table) return emit_text(job.window, kind.error_event, table.error().text);

  auto stored = std::make_shared<const engine::LedgerTable>(std::move(*table));
  // The finished event goes out while the store's lock is still held, so whoever takes
  // the lock after the page heard of it finds the table. A table of work started before
  // its place was last emptied is dropped there; the page still hears the work ended.
  auto announce = [&] { emit_text(job.window, kind.finished_event, ""); };
  if (kind.store) stores().put(*kind.store, std::move(job.filePath), std::move(stored), job.ticket, announce);
  else stores().put_balance(std::move(stored), job.ticket, announce);
}

engine::Result<CleaningArgs> decode_balance_cleaning(const Arguments& args) {
  return decode_cleaning_args(args, false);
}
engine::Result<CleaningArgs> decode_keyed_cleaning(const Arguments& args) { return decode_cleaning_args(args, true); }

// Hands the decoded arguments to `worker` on a thread of its own and answers at once.
void start_cleaning(Invocation& invocation, const CleaningKind& kind, void (*worker)(CleaningJob)) {
  const bool keyed = kind.store.has_value();
  decode_then(invocation, keyed ? decode_keyed_cleaning : decode_balance_cleaning, [&](CleaningArgs a) {
    start_worker(worker,
                 CleaningJob{std::move(a.data), std::move(a.columns), std::move(a.clearing), a.style,
                             std::move(a.filePath), invocation.window(), stores().ticket()},
                 kind.error_event);
    invocation.resolve(std::string(kNullAnswer));
  });
}

}  // namespace

void cleaning_balance_worker(CleaningJob job) { run_cleaning(kBalance, std::move(job)); }

void cleaning_journal_worker(CleaningJob job) { run_cleaning(kJournal, std::move(job)); }

void cleaning_auxiliary_balance_worker(CleaningJob job) { run_cleaning(kAuxiliaryBalance, std::move(job)); }

void cleaning_auxiliary_detail_worker(CleaningJob job) { run_cleaning(kAuxiliaryDetail, std::move(job)); }

engine::Result<CleaningArgs> decode_cleaning_args(const Arguments& args, bool keyed) {
  CleaningArgs out;
  VARNETTA_DECODE(out.data, args.rows("data"));
  VARNETTA_DECODE(out.columns, args.list("columns"));
  VARNETTA_DECODE(out.clearing, args.clearing("clearing"));
  std::string select_type;
  VARNETTA_DECODE(select_type, args.text("selectType"));
  // A cleaning reads any text but the other two styles' as the signed style.
  out.style = engine::balance_style_of(select_type).value_or(engine::BalanceStyle::Signed);
  if (keyed) {
    VARNETTA_DECODE(out.filePath, args.text("filePath"));
  }
  return out;
}

void run_cleaning_balance(Invocation& invocation) { start_cleaning(invocation, kBalance, cleaning_balance_worker); }

void run_cleaning_chronological(Invocation& invocation) {
  start_cleaning(invocation, kJournal, cleaning_journal_worker);
}

void run_cleaning_auxiliary(Invocation& invocation) {
  start_cleaning(invocation, kAuxiliaryBalance, cleaning_auxiliary_balance_worker);
}

void run_cleaning_subsidiary(Invocation& invocation) {
  start_cleaning(invocation, kAuxiliaryDetail, cleaning_auxiliary_detail_worker);
}

engine::Result<void> check_cleaning_balance(const Arguments& args) {
  return check<CleaningArgs, decode_balance_cleaning>(args);
}

engine::Result<void> check_keyed_cleaning(const Arguments& args) {
  return check<CleaningArgs, decode_keyed_cleaning>(args);
}

}  // namespace varnetta::commands
