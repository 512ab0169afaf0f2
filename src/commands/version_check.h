#pragma once
// The version check behind request_version, in pieces that tests can reach: the body's
// text decoding, the strict reading of the server's answer, and the whole check with
// its time bounds taken from an environment object.
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/commands.h"
#include "commands/environment.h"
#include "engine/error.h"

namespace varnetta::commands {

// The version this build compares the server's answer with, as text.
inline constexpr std::string_view kBuiltInVersion = "0.1.9";

// The answers of the check.
enum VersionStatus : int {
  kVersionDiffers = 200,
  kVersionSameOrUnknown = 201,
  kVersionAnswerUnreadable = 500,
};

// What the version server answers.
struct ResponseData {
  std::uint8_t code = 0;
  std::string data;
  std::string message;
};

// The body as UTF-8: a leading byte-order mark picks UTF-8, UTF-16LE or UTF-16BE and
// is dropped; otherwise the `charset` of `content_type` decides, UTF-8 when it names
// none or one without a decoder. Bytes that are invalid in the charset become U+FFFD.
std::string decode_body_text(std::string_view content_type, std::string_view body);

// The whole text must be one JSON value: an object with `code` (0 to 255), `data` and
// `message` (texts), other members ignored, or an array of exactly these three values.
engine::Result<ResponseData> decode_response_data(std::string_view text);

// Asks the server at `env.version_url` and answers through `done` (always a value,
// never a rejection), with `env`'s limits and pause.
void check_version(TaskExecutor executor, const CommandEnv& env, AnswerCallback done);

}  // namespace varnetta::commands
