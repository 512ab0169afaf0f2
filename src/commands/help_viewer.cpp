#include "commands/help_viewer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/staged_file.h"

extern char** environ;

namespace varnetta::commands {
namespace {

namespace fs = std::filesystem;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A file created under a fresh name beside `target`, so that a file or link of the
// final name (the temporary folder may be shared with other users) is replaced, never
// written through.
engine::Result<engine::StagedFile> stage_beside(const fs::path& target) {
  return engine::StagedFile::create(target.string() + ".XXXXXX");
}

// ---- Knowing a process again: its id, its start time since boot and the boot.

std::string boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

struct ProcessState {
  unsigned long long start_time = 0;  // clock ticks after boot
  bool running = false;               // false for a process that has ended but is not yet reaped
};

std::optional<ProcessState> process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The command name in parentheses may hold anything, spaces and ')' included.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  ProcessState state;
  // Fields from the third (state) on; the start time is the 22nd.
  for (int index = 3; index <= 22 && (fields >> field); ++index) {
    if (index == 3) state.running = field != "Z" && field != "X";
    if (index == 22) {
      auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), state.start_time);
      if (ec != std::errc{}) return std::nullopt;
      return state;
    }
  }
  return std::nullopt;
}

struct ViewerRecord {
  pid_t pid = 0;
  unsigned long long start_time = 0;
  std::string boot;
};

fs::path record_path(const fs::path& temp_dir) { return temp_dir / kHelpViewerRecordName; }

// Only a record this user wrote counts: anyone may put files into a shared temporary
// folder, and the record decides which process gets ended.
std::optional<ViewerRecord> read_record(const fs::path& temp_dir) {
  Fd fd(::open(record_path(temp_dir).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_size > 512) {
    return std::nullopt;
  }
  char buffer[513] = {};
  ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
  if (n <= 0) return std::nullopt;
  std::istringstream in(std::string(buffer, static_cast<size_t>(n)));
  ViewerRecord record;
  long long pid = 0;
  if (!(in >> pid >> record.start_time >> record.boot) || pid <= 1) return std::nullopt;
  record.pid = static_cast<pid_t>(pid);
  return record;
}

void write_record(const fs::path& temp_dir, pid_t pid) {
  auto state = process_state(pid);
  if (!state) return;  // already gone: nothing to end next time
  std::string text = std::to_string(pid) + " " + std::to_string(state->start_time) + " " + boot_id() + "\n";
  fs::path target = record_path(temp_dir);
  auto staged = stage_beside(target);
  if (!staged) return;
  auto written = staged->write(text);
  if (written) written = staged->commit(target);
  if (!written) std::cerr << "help viewer: cannot remember the viewer's process in " << target << "\n";
}

bool is_recorded_process(const ViewerRecord& record) {
  auto state = process_state(record.pid);
  return state && state->running && state->start_time == record.start_time;
}

bool wait_until_gone(const ViewerRecord& record, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (is_recorded_process(record)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A handle on the process behind an id, taken before the identity check, so that the
// signal reaches the process that was checked even if the id is reused meanwhile.
class ProcessHandle {
 public:
  explicit ProcessHandle(pid_t pid) : pid_(pid), fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  bool signal(int sig) const {
    if (fd_.get() >= 0) return ::syscall(SYS_pidfd_send_signal, fd_.get(), sig, nullptr, 0) == 0;
    return ::kill(pid_, sig) == 0;  // kernels without process handles
  }

 private:
  pid_t pid_;
  Fd fd_;
};

// Ends the viewer an earlier call started, if it still runs. Anything else of the same
// id (a later process that got the id, a process of another boot) is left alone.
void end_earlier_viewer(const fs::path& temp_dir) {
  auto record = read_record(temp_dir);
  if (!record || record->boot != boot_id()) return;
  ProcessHandle process(record->pid);
  if (!is_recorded_process(*record) || !process.signal(SIGTERM)) return;
  if (wait_until_gone(*record, std::chrono::seconds(2))) return;
  process.signal(SIGKILL);
  wait_until_gone(*record, std::chrono::seconds(2));
}

// ---- Writing, copying, starting.

engine::Result<Fd> write_help_file(const fs::path& target, std::span<const std::byte> bytes) {
  auto staged = stage_beside(target);
  if (!staged) return engine::fail(std::string(kHelpCreateFailed));
  if (!staged->write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
    return engine::fail(std::string(kHelpWriteFailed));
  // The session keeps the help file open; the commit closes the staged descriptor.
  Fd kept(::fcntl(staged->fd(), F_DUPFD_CLOEXEC, 0));
  if (kept.get() < 0 || !staged->commit(target)) return engine::fail(std::string(kHelpCreateFailed));
  return kept;
}

// The reason of a failed copy, or nothing when it worked.
std::optional<std::string> copy_help_file(const fs::path& from, const fs::path& to) {
  auto staged = stage_beside(to);
  if (!staged) return std::move(staged.error().text);
  std::error_code ec;
  fs::copy_file(from, staged->path(), fs::copy_options::overwrite_existing, ec);
  if (ec) return ec.message();
  if (auto committed = staged->commit(to); !committed) return std::move(committed.error().text);
  return std::nullopt;
}

class SpawnSettings {
 public:
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
    // What the viewer prints is not ours to show, and it must not read our input.
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
    // The viewer may outlive us; it must not keep our pipes and files open.
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    // The calling thread may block or ignore signals; the viewer must still be endable.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// Our environment for the viewer, with one setting added. The viewer's toolkit types a
// page by its extension through the shared MIME database, which lists "*.htm" under
// both text/html and application/xhtml+xml; on a machine where no installed program
// claims text/html it takes the second and shows every page as its source, read as
// Latin-1. This setting makes the toolkit map htm and html to text/html itself.
constexpr std::string_view kViewerTypesPagesItself = "wx_filesys_no_mimetypesmanager=1";

std::vector<char*> viewer_environment() {
  const std::string_view name = kViewerTypesPagesItself.substr(0, kViewerTypesPagesItself.find('=') + 1);
  std::vector<char*> env;
  for (char** entry = environ; entry && *entry; ++entry)
    if (!std::string_view(*entry).starts_with(name)) env.push_back(*entry);
  env.push_back(const_cast<char*>(kViewerTypesPagesItself.data()));
  env.push_back(nullptr);
  return env;
}

// Starts `program` with `argument`; the program is found on PATH when it holds no '/'.
// An argument vector, never a command line, so no character of the path means anything.
std::optional<pid_t> start_program(const std::string& program, const std::string& argument) {
  if (program.empty()) return std::nullopt;
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()), nullptr};
  std::vector<char*> env = viewer_environment();
  SpawnSettings settings;
  pid_t pid = 0;
  if (::posix_spawnp(&pid, program.c_str(), settings.actions(), settings.attributes(), argv.data(), env.data()) != 0) {
    return std::nullopt;
  }
  return pid;
}

}  // namespace

HelpSession::HelpSession(HelpSession&& other) noexcept
    : viewer_(std::exchange(other.viewer_, -1)), help_file_fd_(std::exchange(other.help_file_fd_, -1)) {}

HelpSession::~HelpSession() {
  if (help_file_fd_ >= 0) ::close(help_file_fd_);
}

void HelpSession::wait() {
  if (viewer_ > 0) {
    int status = 0;
    // ECHILD: someone else reaped it (SIGCHLD ignored, say); either way it has exited.
    while (::waitpid(viewer_, &status, 0) < 0 && errno == EINTR) {
    }
    viewer_ = -1;
  }
  if (help_file_fd_ >= 0) ::close(std::exchange(help_file_fd_, -1));
}

engine::Result<HelpSession> start_help_viewer(const HelpViewerSetup& setup) {
  end_earlier_viewer(setup.temp_dir);

  const fs::path help_path = setup.temp_dir / kHelpFileName;
  const fs::path copy_path = setup.temp_dir / kHelpCopyName;
  auto help_file = write_help_file(help_path, setup.help_file);
  if (!help_file) return std::unexpected(std::move(help_file.error()));

  std::ostream& messages = setup.messages ? *setup.messages : std::cout;
  if (auto reason = copy_help_file(help_path, copy_path)) {
    messages << "Failed to copy file: " << *reason << std::endl;
  } else {
    messages << "File copied successfully" << std::endl;
  }

  // A full path, so the viewer finds the copy even when the temporary folder was given
  // relative to our working folder and the viewer changes its own.
  std::error_code ec;
  fs::path shown = fs::absolute(copy_path, ec);
  auto viewer = start_program(setup.viewer, (ec ? copy_path : shown).string());
  if (!viewer) return engine::fail(std::string(kHelpViewerFailed));
  write_record(setup.temp_dir, *viewer);
  return HelpSession(*viewer, help_file->release());
}

}  // namespace varnetta::commands
