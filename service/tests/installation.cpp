/*
 * Builds a throwaway installation in a temporary folder and runs the controller and service
 * programs in it. A test constructs it, copies the programs in, changes and writes the settings,
 * then runs the controller and reads back the log or the service's state. The programs get the
 * database folder through their environment and the test's own process gets it by a call, so both
 * look at the same records.
 */
#include "installation.h"

#include <sys/stat.h>

#include <regex>

#include "platform/scm.h"

namespace testing_support {

Installation::Installation(const std::string& bin_name, const std::string& root_name)
    : bin_name_(bin_name), root_name_(root_name) {
  // Processes orphaned by the programs are handed to this process, which lets the destructor reach
  // them.
  become_subreaper();
  site = tmp.path() + "/site";
  // mkdir makes one level at a time, so parents come before their children in this list: site,
  // then root(), then bin().
  for (const std::string& d : {site, root(), bin(), root() + "/conf", markers(), logs()}) {
    mkdir(d.c_str(), 0755);
  }
  win::set_service_database_folder(db());
}

Installation::~Installation() { kill_all_children(); }

void Installation::install_programs(const std::string& controller, const std::string& service) {
  copy_executable(controller, bin() + "/VelmoraService");
  copy_executable(service, bin() + "/VelmoraServicew");
}

std::map<std::string, std::string> Installation::settings(const std::string& server_mode,
                                                          const std::string& delay) const {
  std::string start = std::string("\"") + TEST_APP_SERVER + "\" start " + markers() + " " +
                      server_mode + (delay.empty() ? "" : " " + delay);
  return {{"id", "velmora"},
          {"name", "Velmora Server"},
          {"description", "Velmora application server"},
          {"logpath", logs()},
          {"auto", "n"},
          {"synchronous", "n"},
          {"timeout", "1000000"},
          {"startargument", start},
          {"stopargument", std::string(TEST_APP_SERVER) + " stop " + markers()}};
}

void Installation::write_config(const std::map<std::string, std::string>& settings) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<service>\n";
  // Values go in unescaped, so a test can pass "&#13;" as a character reference but must escape a
  // plain "&" or "<" itself.
  for (const auto& [k, v] : settings) text += "  <" + k + ">" + v + "</" + k + ">\n";
  text += "</service>\n";
  write_raw_config(text);
}

void Installation::write_raw_config(const std::string& text) {
  write_file(root() + "/conf/vl.xml", text);
}

RunResult Installation::controller(const std::vector<std::string>& args, int timeout_ms) {
  std::vector<std::string> argv{bin() + "/VelmoraService"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::map<std::string, std::string> all = env;
  // Set last and in a copy, so db() wins over an entry of the same name and env stays unchanged.
  all["SERVICE_DATABASE_DIR"] = db();
  return run_program(argv, all, tmp.path(), timeout_ms);
}

RunResult Installation::service_process(int timeout_ms) {
  std::map<std::string, std::string> all = env;
  all["SERVICE_DATABASE_DIR"] = db();
  return run_program({bin() + "/VelmoraServicew"}, all, tmp.path(), timeout_ms);
}

std::vector<std::string> Installation::log_messages(const std::string& log_folder) const {
  std::string text = read_file((log_folder.empty() ? logs() : log_folder) + "/log.txt");
  static const std::regex stamp(R"(^\d{4}-\d{1,2}-\d{1,2} \d{2}:\d{2}:\d{2} )");
  // A line is a line break followed by a time stamp; a message may hold line
  // breaks of its own (system texts end with "\r\n").
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size(); ++i) {
    // The longest stamp, such as "2026-12-31 23:59:59 ", has 20 characters, so 24 are enough to
    // test without copying the rest of the log.
    if (text[i] == '\n' && std::regex_search(text.substr(i + 1, 24), stamp)) starts.push_back(i);
  }
  std::vector<std::string> messages;
  // Text before the first stamped line adds an extra message, so a test that compares the whole
  // list fails. An empty log gives an empty list.
  if (!text.empty() && (starts.empty() || starts[0] != 0)) messages.push_back("<bad start>");
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] : text.size();
    std::string line = text.substr(starts[k] + 1, end - starts[k] - 1);
    std::smatch m;
    std::regex_search(line, m, stamp);
    messages.push_back(line.substr(static_cast<size_t>(m.length(0))));
  }
  return messages;
}

std::string Installation::server_log() const { return read_file(markers() + "/server.log"); }

unsigned Installation::service_state(unsigned* win32_exit, unsigned* specific_exit) const {
  win::set_service_database_folder(db());
  win::SC_HANDLE manager = win::OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_CONNECT);
  if (manager == nullptr) return 0;
  // Looks up the id that settings() gives, so this does not follow a test that changes it. When
  // the query fails, the two outputs stay untouched.
  win::SC_HANDLE service = win::OpenServiceA(manager, "velmora", win::SERVICE_QUERY_STATUS);
  unsigned state = 0;
  win::SERVICE_STATUS status{};
  if (service != nullptr && win::QueryServiceStatus(service, &status)) {
    state = status.dwCurrentState;
    if (win32_exit) *win32_exit = status.dwWin32ExitCode;
    if (specific_exit) *specific_exit = status.dwServiceSpecificExitCode;
  }
  if (service != nullptr) win::CloseServiceHandle(service);
  win::CloseServiceHandle(manager);
  return state;
}

}  // namespace testing_support
