// A temporary installation for end-to-end runs of the built programs:
//   <tmp>/site/velmora/bin/      the programs (the names of the root and the bin
//                                folder may vary)
//   <tmp>/site/velmora/conf/vl.xml
//   <tmp>/site/conf/             where the server writes its start markers
//   <tmp>/site/logs/             the default log folder
//   <tmp>/db/                    the service database
#pragma once

#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace testing_support {

// What both programs add to "open log error,please check log" when log.txt is
// not a plain file.
inline const std::string kLogNotPlainLine =
    "\nlog.txt in the log folder is not a plain file (a link, a pipe or a device, for instance); "
    "nothing is written to it\n";

class Installation {
 public:
  explicit Installation(const std::string& bin_name = "bin",
                        const std::string& root_name = "velmora");
  ~Installation();

  std::string root() const { return site + "/" + root_name_; }
  std::string bin() const { return root() + "/" + bin_name_; }
  std::string markers() const { return site + "/conf"; }
  std::string logs() const { return site + "/logs"; }
  std::string db() const { return tmp.path() + "/db"; }

  // Copies the controller and the service process (as "VelmoraServicew").
  void install_programs(const std::string& controller, const std::string& service);

  // The settings of a working configuration; tests change single values.
  std::map<std::string, std::string> settings(const std::string& server_mode = "success",
                                              const std::string& delay = "") const;
  void write_config(const std::map<std::string, std::string>& settings);
  void write_raw_config(const std::string& text);

  RunResult controller(const std::vector<std::string>& args, int timeout_ms = 30000);
  RunResult service_process(int timeout_ms = 30000);

  // The messages of the log's lines, each line's time stamp checked and cut off.
  std::vector<std::string> log_messages(const std::string& log_folder = "") const;
  std::string server_log() const;

  // The service's status through the layer (state 0 when it cannot be queried).
  unsigned service_state(unsigned* win32_exit = nullptr, unsigned* specific_exit = nullptr) const;

  TempDir tmp;
  std::string site;
  // Added to the environment of the programs run.
  std::map<std::string, std::string> env;

 private:
  std::string bin_name_;
  std::string root_name_;
};

}  // namespace testing_support
