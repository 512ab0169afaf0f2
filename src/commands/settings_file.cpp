#include "commands/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/staged_file.h"

namespace varnetta::commands {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view kTemporarySuffix = ".tmp";

// Our own documents nest six levels deep. The limit keeps a damaged or planted file
// from driving the recursive printer off the stack.
constexpr int kMaxDepth = 256;

std::mutex& settings_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string errno_text(int error) { return std::strerror(error); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

struct FileText {
  bool exists = false;
  mode_t mode = 0;
  std::string text;
};

// A missing file reads as absent; any other failure to open or read is an error, so
// that a file we could not see is never replaced. Only a regular file is read, and only
// up to the bound: a pipe or a device of that name must neither hang the command nor
// fill memory.
engine::Result<FileText> read_file(const fs::path& path) {
  auto failed = [&](const std::string& reason) {
    return engine::fail("cannot read the settings file " + path.string() + ": " + reason);
  };
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return FileText{};
    return failed(errno_text(errno));
  }
  const std::string not_regular = "not a regular file";
  if (!S_ISREG(info.st_mode)) return failed(not_regular);
  // Non-blocking, in case the name was swapped for a pipe since.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) {
    if (errno == ENOENT) return FileText{};
    return failed(errno_text(errno));
  }
  if (::fstat(fd.get(), &info) != 0) return failed(errno_text(errno));
  if (!S_ISREG(info.st_mode)) return failed(not_regular);
  const std::string too_large = "larger than " + std::to_string(kSettingsFileLimit >> 20) + " MiB";
  if (static_cast<uint64_t>(info.st_size) > kSettingsFileLimit) return failed(too_large);
  FileText file{true, static_cast<mode_t>(info.st_mode & 07777), {}};
  file.text.reserve(static_cast<size_t>(info.st_size));
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno_text(errno));
    }
    if (n == 0) break;
    if (file.text.size() + static_cast<size_t>(n) > kSettingsFileLimit) return failed(too_large);  // grew meanwhile
    file.text.append(buffer, static_cast<size_t>(n));
  }
  return file;
}

// Writes `text` to a new file beside `path`, to be put in place by `commit`. `mode`,
// when given, is the mode of the file being replaced, so a save does not change who may
// read it; a new file is for its owner alone, as it names the user's ledgers.
template <class Commit>
engine::Result<void> write_beside(const fs::path& path, std::string_view text, std::optional<mode_t> mode,
                                  Commit commit) {
  auto failed = [&](const std::string& reason) {
    return engine::fail("cannot write the settings file " + path.string() + ": " + reason);
  };
  auto staged = engine::StagedFile::create(path.string() + ".XXXXXX" + std::string(kTemporarySuffix),
                                           static_cast<int>(kTemporarySuffix.size()));
  if (!staged) return failed(staged.error().text);
  if (mode && ::fchmod(staged->fd(), *mode) != 0) return failed(errno_text(errno));
  if (auto written = staged->write(text); !written) return failed(written.error().text);
  // On disk before the rename, so that even a power cut leaves the old or the new text.
  if (::fsync(staged->fd()) != 0) return failed(errno_text(errno));
  if (auto done = commit(*staged); !done) return failed(done.error().text);
  return {};
}

engine::Result<void> replace_file(const fs::path& path, std::string_view text, std::optional<mode_t> mode) {
  return write_beside(path, text, mode, [&](engine::StagedFile& staged) { return staged.commit(path); });
}

// What a save killed halfway left in the folder: our temporary names, no writer alive.
bool is_settings_temporary(std::string_view name) {
  return name.starts_with(std::string(kSettingsFileName) + ".") && name.ends_with(kTemporarySuffix);
}

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// The document in `text`, or none when it is not exactly one JSON text (invalid UTF-8
// included) or nests deeper than we are willing to print.
std::optional<Json> parse_document(std::string_view text) {
  // The parser on its own skips a leading byte-order mark and takes a NUL byte for the
  // end of the text. Neither belongs to a JSON text, and a save must not silently drop
  // whatever follows a NUL.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return std::nullopt;
  bool too_deep = false;
  Json::parser_callback_t limit = [&too_deep](int depth, Json::parse_event_t, Json&) {
    if (depth > kMaxDepth) too_deep = true;
    return !too_deep;
  };
  Json document = Json::parse(text, limit, /*allow_exceptions=*/false);
  if (too_deep || document.is_discarded()) return std::nullopt;
  return document;
}

Json clearing_json(const auto& value) { return value ? Json(*value) : Json(nullptr); }

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

fs::path settings_file_path(const fs::path& folder) { return folder / kSettingsFileName; }

std::string format_settings(const Json& document) {
  return document.dump(2, ' ', false, Json::error_handler_t::replace);
}

Json saved_mapping(const std::vector<engine::ColumnsObject>& columns, const engine::ClearingBalance& clearing,
                   const std::vector<engine::Borrowing>& borrowing, bool checkbox) {
  Json names = Json::array();
  for (const auto& column : columns) {
    Json name = Json::object();
    name["title"] = column.title;
    name["label"] = column.label;
    names.push_back(std::move(name));
  }
  Json directions = Json::array();
  for (const auto& b : borrowing) directions.push_back(b.borrowing);

  Json entry = Json::object();
  entry["columns_name"] = std::move(names);
  entry["year"] = clearing_json(clearing.year);
  entry["account_num"] = clearing.account_num;
  entry["account_name"] = clearing.account_name;
  entry["before_num"] = clearing_json(clearing.before_num);
  entry["after_num"] = clearing_json(clearing.after_num);
  entry["column_name"] = clearing.column_name;
  entry["keywords"] = clearing.keywords;
  entry["borrow_direction"] = std::move(directions);
  entry["checkbox"] = checkbox;
  return entry;
}

SettingsUpdate update_settings(std::string_view content, std::string_view fileName, std::string_view sheetName,
                               Json entry) {
  Json document = Json::object();
  bool discards = false;
  if (!is_blank(content)) {
    std::optional<Json> parsed = parse_document(content);
    if (parsed && parsed->is_object()) document = std::move(*parsed);
    else discards = !(parsed && parsed->is_null());
  }
  Json wrapper = Json::object();
  wrapper[std::string(sheetName)] = std::move(entry);
  // An existing member keeps its place; a new one goes last.
  document[std::string(fileName)] = std::move(wrapper);
  return {format_settings(document), discards};
}

std::string lookup_settings(std::string_view content, std::string_view filePath, std::string_view sheetType) {
  static const std::string kNothing = "[201,null]";
  std::optional<Json> document = parse_document(content);
  if (!document || !document->is_object()) return kNothing;
  auto by_path = document->find(std::string(filePath));
  if (by_path == document->end() || !by_path->is_object()) return kNothing;
  auto entry = by_path->find(std::string(sheetType));
  if (entry == by_path->end()) return kNothing;
  return "[200," + compact(*entry) + "]";
}

engine::Result<void> write_config(const fs::path& folder, std::string_view fileName, std::string_view sheetName,
                                  const engine::JsonList& columns, const engine::ClearingBalance& clearing,
                                  const engine::JsonList& borrowing, bool checkbox) {
  auto decoded_columns = engine::decode_columns(columns);
  if (!decoded_columns) return engine::fail("invalid element of `columns`: " + decoded_columns.error().text);
  auto decoded_borrowing = engine::decode_borrowings(borrowing);
  if (!decoded_borrowing) return engine::fail("invalid element of `borrowing`: " + decoded_borrowing.error().text);

  const fs::path path = settings_file_path(folder);
  std::lock_guard lock(settings_mutex());
  engine::remove_leftovers(folder, is_settings_temporary);
  auto file = read_file(path);
  if (!file) return std::unexpected(file.error());

  SettingsUpdate update = update_settings(file->text, fileName, sheetName,
                                          saved_mapping(*decoded_columns, clearing, *decoded_borrowing, checkbox));
  // The fresh document replaces content we could not use; keep that content beside it
  // rather than let a save wipe what a person might still recover.
  if (update.discards_data) {
    fs::path kept = path;
    kept += ".damaged";
    if (auto saved = replace_file(kept, file->text, file->mode); !saved) return saved;
  }

  std::optional<mode_t> mode;
  if (file->exists) mode = file->mode;
  return replace_file(path, update.text, mode);
}

engine::Result<std::string> read_config(const fs::path& folder, std::string_view filePath, std::string_view sheetType) {
  const fs::path path = settings_file_path(folder);
  std::lock_guard lock(settings_mutex());
  auto file = read_file(path);
  if (!file) return std::unexpected(file.error());
  if (!file->exists) {
    // Created whole, and only where nothing is, so a file that appears meanwhile is never
    // touched. Failing to create it changes nothing about the answer: nothing is saved.
    (void)write_beside(path, "{}", std::nullopt,
                       [&](engine::StagedFile& staged) { return staged.commit_if_absent(path); });
    return std::string("[201,null]");
  }
  return lookup_settings(file->text, filePath, sheetType);
}

}  // namespace varnetta::commands
