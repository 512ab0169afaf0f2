#pragma once
// What the command layer takes from its host instead of from globals: the temporary
// folder, the version server's address and time bounds, the help viewer and where its
// messages go. The host sets it once at start, before the first command; without that
// the build's defaults hold.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>

#include "engine/error.h"

namespace varnetta::commands {

struct CommandEnv {
  // Where the settings file, the template and the help files go. Unless the user named
  // one (TMPDIR), it is a folder of the program's own for this user alone, which holds
  // the saved mappings across restarts; `own_temp_dir` says so, and then the folder is
  // made when missing and checked before every use.
  std::filesystem::path temp_dir;
  bool own_temp_dir = false;
  std::string version_url;
  std::string help_viewer;
  // The version check's time bounds: the wait for the answer's head (from the start of
  // the request), the wait for its body (from the head), and the pause before a failure
  // is answered. Tests shorten them.
  std::chrono::milliseconds version_head_limit{3000};
  std::chrono::milliseconds version_body_limit{3000};
  std::chrono::milliseconds version_pause{3000};
  // Where open_file reports how copying the help file went.
  std::ostream* help_messages = &std::cout;
};

// The build's defaults: $TMPDIR when set, else the program's own folder for this user
// ($XDG_CACHE_HOME/varnetta, or ~/.cache/varnetta), and the configured URL and viewer.
CommandEnv default_command_env();

// The temporary folder of `env`, ready for use. The program's own folder is created
// (for its owner alone) when missing, and refused when it belongs to someone else or
// others may enter it: anyone who can put files there could swap the settings file or
// the template for a pipe or a link.
engine::Result<std::filesystem::path> usable_temp_dir(const CommandEnv& env);

// Takes effect only the first time, and only if no command has read the environment
// yet; returns whether it did.
bool set_command_env(CommandEnv env);

const CommandEnv& command_env();

}  // namespace varnetta::commands
