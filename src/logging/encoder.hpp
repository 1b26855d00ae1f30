// The two entry layouts of the log (tab-separated console lines and JSON lines), as pure
// functions from an entry and the encoder settings to the bytes of one line.
#pragma once

#include <string>
#include <string_view>

#include "config/server_config.hpp"
#include "logging/levels.hpp"
#include "logging/logger.hpp"

namespace mm::logging {

struct EncoderSettings {
  bool json = false;  // JSON lines; tab-separated console lines otherwise
  LevelEncoder level_encoder = LevelEncoder::kLowercase;
  std::string time_prefix;   // written right before every time stamp
  bool show_caller = false;  // annotate entries with the caller's position
};

// The settings that the logging configuration gives: JSON only for the format word "json"
// exactly, the level encoder of ZapEncodeLevel, the prefix, and the caller when show-line is set.
EncoderSettings GetEncoderConfig(const config::Zap& zap);

// `prefix` followed by the local time of `unix_millis` as "YYYY-MM-DD HH:MM:SS.mmm".
std::string CustomTimeEncoder(std::string_view prefix, long long unix_millis);

// The caller's short form: the last directory of `file`, "/", the file name, ":", the line.
// Either separator ('/' or '\\') is recognised; a path with fewer parts is written whole.
std::string CallerShortForm(std::string_view file, unsigned line);

// Appends `text` as the inside of a JSON string: \" \\ \n \r \t, other control bytes as \u00XX,
// each byte of invalid UTF-8 as \ufffd; every other byte (valid non-ASCII UTF-8, < > & included)
// as is.
void AppendJsonString(std::string& out, std::string_view text);

// One complete line, line feed included.
//   console: stamp TAB level [TAB caller] TAB message [TAB {"key": "value", ...}]
//   json:    {"level":..,"time":..[,"caller":..],"message":..[,"key":"value"...]}
// The console layout writes the message as is; the JSON layout escapes every text.
std::string EncodeEntry(const Entry& entry, const EncoderSettings& settings);

}  // namespace mm::logging
