// Installation paths and the configuration file conf\vl.xml, shared by the
// controller and the service process.
//
// conf\vl.xml: root element "service" whose child elements "id", "name",
// "description", "logpath", "auto", "synchronous", "timeout", "startargument"
// and "stopargument" hold the settings as text (entities substituted).
// "logpath", "startargument" and "stopargument" are converted from UTF-8 to
// GB2312; all paths here are Windows paths in that code page.  "id" and
// "name" are kept as written (UTF-8) for messages and have a GB2312 form for
// the service manager, whose calls take text in that code page.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Paths hold fewer than this many characters (buffers of 260 bytes).
constexpr std::size_t kMaxPath = 260;

// Paths derived from the program's own location: the programs lie in a folder
// one level below the installation root.
struct InstallPaths {
  std::string program_folder;   // the program's file name cut at its last "\"
  std::string root;             // the program folder cut at its last "\"
  std::string config_file;      // root + "\conf\vl.xml"
  std::string service_program;  // program folder + "\VelmoraServicew.exe"
  std::string success_marker;   // parent of root + "\conf\state-success"
  std::string failure_marker;   // parent of root + "\conf\state-fail"
};

// Derives the paths from the program's file name.  nullopt with `error` set
// (a line for the standard error stream) when the root cannot be derived or a
// path would not fit in kMaxPath.
std::optional<InstallPaths> derive_install_paths(std::string_view program_file, std::string& error);

// The settings read from the configuration file; an absent element leaves its
// setting absent.
struct ServiceConfig {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> id_gb2312;    // absent when "id" is or cannot be converted
  std::optional<std::string> name_gb2312;  // the same for "name" (controller only)
  std::optional<std::string> description;
  std::optional<std::string> logpath;  // GB2312
  std::optional<std::string> auto_start;
  std::optional<std::string> synchronous;
  std::optional<std::string> timeout_text;
  long timeout_ms = 0;                     // 0 when absent or without digits
  std::optional<std::string> startargument;  // GB2312
  std::optional<std::string> stopargument;   // GB2312
  // Lines for the log about settings that were missing or unusable.
  std::vector<std::string> notes;
  // Settings both programs read ("id", "logpath") that stand in the file more
  // than once with different texts: the controller takes one of the first five
  // matches, the service process the last one, so the two would differ.
  std::vector<std::string> conflicting;
};

// How long the stop waits for the server after the stop command when
// "timeout" gives no time above 0.
constexpr long kDefaultStopWaitMs = 5000;

// How long the stop waits for the server after the stop command: "timeout"
// when it is above 0, else kDefaultStopWaitMs.
long stop_wait_ms(const ServiceConfig& config);

// Which program reads the file: each reads the subset of settings it uses.
enum class ConfigReader { Controller, ServiceProcess };

struct ConfigResult {
  bool ok = false;
  std::string error;  // for the standard error stream when !ok
  ServiceConfig config;
};

// The largest conf\vl.xml read.
constexpr std::size_t kMaxConfigBytes = 4 << 20;

// Reads conf\vl.xml (a Windows path, <root>\conf\vl.xml).  Errors: "Document
// not parsed successfully. \n" (also for a missing file or a folder in its
// place, followed by a line of the reason for a file over kMaxConfigBytes, for
// one that is not a plain file (never opened so that the open could wait), for
// a file, or the conf folder or root above it, that belongs to a user other
// than root and this process's user or that group or others may write (see
// win::others_may_write), and for a document that declares or refers to an
// entity other than the predefined ones), "empty document\n", "document of
// the wrong type, root node != service".  The parser's own messages are not
// shown.  The controller reads "id", "name", "description", "logpath" and
// "auto" and stops after the fifth match; the service process reads "id",
// "logpath", "synchronous", "timeout", "startargument" and "stopargument", a
// later element replacing an earlier one.  Either notes in `conflicting` the
// shared settings that stand more than once with different texts.
ConfigResult read_config(const std::string& config_file, ConfigReader reader);

// UTF-8 to GB2312; nullopt when the text cannot be converted.
std::optional<std::string> utf8_to_gb2312(std::string_view text);

// atoi-like: leading blanks and a sign allowed, digits up to the first other
// character, no digits gives 0; values beyond the range of int are clamped.
// `numeric` tells whether there were digits, `clamped` whether it was clamped,
// `whole` (when asked) whether nothing but blanks follows the digits.
long parse_timeout(std::string_view text, bool& numeric, bool& clamped, bool* whole = nullptr);

// The log note for a "timeout" text that does not give a time above 0 as
// written (not a number, not wholly a decimal number, out of range, 0 or
// negative): what the synchronous start and the stop use instead.  nullopt
// for a plain time above 0.
std::optional<std::string> timeout_note(std::string_view text);

// The setting as text, an absent one as empty text.
inline const std::string& text_or_empty(const std::optional<std::string>& value) {
  static const std::string empty;
  return value ? *value : empty;
}

}  // namespace velmora
