/*
 * Each of the four workers answers its job only with its kind's error event, carrying the text
 * not_available_text gives for the command; the job's rows are dropped, nothing is stored, and a
 * job without a window hears nothing.
 */
#include "commands/commands.h"

namespace varnetta::commands {

void cleaning_balance_worker(CleaningJob job) {
  emit_text(job.window, "balance_error", not_available_text("cleaning_balance"));
}

void cleaning_chronological_worker(CleaningJob job) {
  emit_text(job.window, "chronological_error", not_available_text("cleaning_chronological"));
}

void cleaning_auxiliary_worker(CleaningJob job) {
  emit_text(job.window, "auxiliary_error", not_available_text("cleaning_auxiliary"));
}

void cleaning_subsidiary_worker(CleaningJob job) {
  emit_text(job.window, "subsidiary_error", not_available_text("cleaning_subsidiary"));
}

}  // namespace varnetta::commands
