#include "commands/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

namespace varnetta::commands {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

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
  // Closes now, so that an error of the final write-back is seen.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

struct FileText {
  bool exists = false;
  mode_t mode = 0;
  std::string text;
};

// A missing file reads as absent; any other failure to open or read is an error, so
// that a file we could not see is never replaced.
engine::Result<FileText> read_file(const fs::path& path) {
  auto failed = [&](int error) {
    return engine::fail("cannot read the settings file " + path.string() + ": " + errno_text(error));
  };
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) {
    if (errno == ENOENT) return FileText{};
    return failed(errno);
  }
  FileText file{true, 0, {}};
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return failed(errno);
  file.mode = info.st_mode & 07777;
  if (S_ISREG(info.st_mode) && info.st_size > 0) file.text.reserve(static_cast<size_t>(info.st_size));
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    if (n == 0) break;
    file.text.append(buffer, static_cast<size_t>(n));
  }
  return file;
}

engine::Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return engine::fail(errno_text(errno));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes `text` to a new file beside `path` and renames it over `path`. `mode`, when
// given, is the mode of the file being replaced, so a save does not change who may
// read it; a new file gets the usual mode under the process's umask.
engine::Result<void> replace_file(const fs::path& path, std::string_view text, std::optional<mode_t> mode) {
  static std::atomic<unsigned> counter{0};
  auto failed = [&](const std::string& reason) {
    return engine::fail("cannot write the settings file " + path.string() + ": " + reason);
  };
  fs::path temp;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    temp = path;
    temp += "." + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + ".tmp";
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw < 0 && errno != EEXIST) return failed(errno_text(errno));
  }
  if (raw < 0) return failed("no free temporary name");
  Fd fd(raw);
  auto discard = [&](const std::string& reason) {
    ::unlink(temp.c_str());
    return failed(reason);
  };
  if (mode && ::fchmod(fd.get(), *mode) != 0) return discard(errno_text(errno));
  if (auto written = write_all(fd.get(), text); !written) return discard(written.error().text);
  // On disk before the rename, so that even a power cut leaves the old or the new text.
  if (::fsync(fd.get()) != 0) return discard(errno_text(errno));
  if (fd.close() != 0) return discard(errno_text(errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) return discard(errno_text(errno));
  return {};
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
  auto file = read_file(path);
  if (!file) return std::unexpected(file.error());

  SettingsUpdate update = update_settings(
      file->text, fileName, sheetName, saved_mapping(*decoded_columns, clearing, *decoded_borrowing, checkbox));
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
    // Created only where nothing is, so a file that appears meanwhile is never touched.
    // Failing to create it changes nothing about the answer: nothing is saved.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.ok()) (void)write_all(fd.get(), "{}");
    return std::string("[201,null]");
  }
  return lookup_settings(file->text, filePath, sheetType);
}

}  // namespace varnetta::commands
