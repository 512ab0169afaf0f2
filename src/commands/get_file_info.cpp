// get_file_info: the start of a conversion. Forgets every cleaned table, then lists the
// folder's workbooks on a thread of its own and answers [code, workbooks, message].
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "commands/commands.h"
#include "commands/stores.h"
#include "engine/json_text.h"
#include "engine/workbook/listing.h"

namespace varnetta::commands {

namespace {

struct GetFileInfoArgs {
  std::string folderPath;
};

engine::Result<GetFileInfoArgs> decode_get_file_info_args(const Arguments& args) {
  GetFileInfoArgs out;
  VARNETTA_DECODE(out.folderPath, args.text("folderPath"));
  return out;
}

// What the listing thread leaves for the command. Lock order: files before code, files
// before message, code before message.
struct ListingCells {
  std::mutex files_mutex;
  std::vector<engine::ExcelData> files;
  std::mutex code_mutex;
  int32_t code = 0;
  std::mutex message_mutex;
  std::string message;
};

void get_file_info_worker(const std::string& folderPath, ListingCells& cells) {
  auto listed = guarded("get_file_info", [&] { return engine::workbook::list_excel_files(folderPath); });
  if (listed) {
    std::lock_guard files(cells.files_mutex);
    cells.files = std::move(*listed);
    std::lock_guard code(cells.code_mutex);
    cells.code = 200;
  } else {
    std::lock_guard code(cells.code_mutex);
    cells.code = 201;
    std::lock_guard message(cells.message_mutex);
    cells.message = std::move(listed.error().text);
  }
}

void get_file_info_body(std::string folderPath, AnswerCallback done) {
  clear_data();

  ListingCells cells;
  try {
    std::thread worker(get_file_info_worker, std::cref(folderPath), std::ref(cells));
    worker.join();
  } catch (const std::system_error& e) {
    // No thread for the listing: the page hears it as a failed listing.
    std::lock_guard code(cells.code_mutex);
    cells.code = 201;
    std::lock_guard message(cells.message_mutex);
    cells.message = std::string("get_file_info failed: ") + e.what();
  }

  int32_t status;
  std::vector<engine::ExcelData> files;
  std::string message;
  {
    std::lock_guard files_lock(cells.files_mutex);
    {
      std::lock_guard code(cells.code_mutex);
      status = cells.code;
    }
    std::lock_guard message_lock(cells.message_mutex);
    files = cells.files;
    message = cells.message;
  }

  auto encoded = engine::encode_excel_data_list(files);
  if (!encoded) return done(std::unexpected(std::move(encoded.error())));
  std::string answer = "[" + std::to_string(status) + "," + *encoded + ",";
  engine::append_json_string(answer, message);
  answer += "]";
  done(std::move(answer));
}

}  // namespace

void run_get_file_info(const PendingPtr& pending) {
  task_decode_then(pending, decode_get_file_info_args,
                   [&](GetFileInfoArgs a) { get_file_info_body(std::move(a.folderPath), answer_callback(pending)); });
}

engine::Result<void> check_get_file_info(const Arguments& args) {
  return check<GetFileInfoArgs, decode_get_file_info_args>(args);
}

}  // namespace varnetta::commands
