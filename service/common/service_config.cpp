/*
 * Derives the installation's paths from the location of the program file and loads the XML
 * configuration into a ServiceConfig. read_config turns the path into a native one, has the file's
 * type, permissions and size checked while its text is read, parses that text, and copies the
 * elements that the given reader needs. Command lines are then trimmed, several settings converted
 * to GB2312 and the timeout turned into a number. A failure up to the root element check ends in
 * an error text; later problems become notes and the load still succeeds. While parsing, libxml2's
 * global error handlers are replaced, then put back.
 */
#include "common/service_config.h"

#include <fcntl.h>
#include <iconv.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/ansi_text.h"
#include "platform/files.h"

namespace velmora {
namespace {

// The backslash is dropped too, so "C:\V\bin\a.exe" gives "C:\V\bin". A path without one gives an
// empty string, which derive_install_paths relies on to see that no folder is left.
std::string cut_at_last_backslash(std::string_view path) {
  size_t pos = path.rfind('\\');
  if (pos == std::string_view::npos) return std::string();
  return std::string(path.substr(0, pos));
}

// The text of an element's child nodes with entities substituted.
std::string element_text(xmlDocPtr doc, xmlNodePtr element) {
  xmlChar* value = xmlNodeListGetString(doc, element->children, 1);
  // An element without content gives an empty string, so the setting counts as present but empty,
  // which differs from an absent one.
  if (value == nullptr) return std::string();
  std::string text(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return text;
}

// The GB2312 form of a setting; absent, with a note, when it has none.
std::optional<std::string> gb2312_form(const std::optional<std::string>& setting,
                                       const char* element, std::vector<std::string>& notes) {
  // An absent setting stays absent without a note; a note is added just for text that was there
  // and could not be converted.
  if (!setting) return std::nullopt;
  std::optional<std::string> converted = utf8_to_gb2312(*setting);
  if (!converted) {
    notes.push_back(std::string("\"") + element +
                    "\" cannot be converted to GB2312, it is taken as empty");
  }
  return converted;
}

// Replaces the UTF-8 text itself, unlike id and name, which keep it beside their GB2312 form.
void convert_setting(std::optional<std::string>& setting, const char* element,
                     std::vector<std::string>& notes) {
  setting = gb2312_form(setting, element, notes);
}

// Line breaks and indentation around a command line are layout of the file.
void trim_layout(std::optional<std::string>& setting) {
  if (!setting) return;
  const char* blanks = " \t\r\n";
  size_t first = setting->find_first_not_of(blanks);
  if (first == std::string::npos) {
    // A setting made up of blanks alone stays present and becomes empty.
    setting->clear();
    return;
  }
  *setting = setting->substr(first, setting->find_last_not_of(blanks) - first + 1);
}

// Works on the text of the path alone: "/v/conf/vl.xml" gives "/v/conf", "/vl.xml" gives "/", and
// a bare "vl.xml" gives ".".
std::string parent_folder(const std::string& native) {
  size_t pos = native.rfind('/');
  if (pos == std::string::npos) return ".";
  return pos == 0 ? "/" : native.substr(0, pos);
}

// What keeps the configuration from being read.
enum class Refusal { None, Unreadable, TooLarge, NotPlainFile, OthersMayWrite };

// The text is set only when refusal is None; read_config dereferences it on the strength of that.
struct ConfigText {
  std::optional<std::string> text;
  Refusal refusal = Refusal::None;
  std::string refused_path;  // the file or folder that others may write
};

// The text of the configuration file at `native` (root/conf/vl.xml).  It
// names the program the service runs, often as root, so neither the file nor
// the two folders above it (conf and the installation root) may be open to
// changes by others.  Only a plain file is opened, and never so that the open
// could wait (a pipe in its place would wait for a writer for good).
ConfigText read_config_text(const std::string& native) {
  ConfigText result;
  struct stat st{};
  // The type is looked at before the open because merely opening a device can have effects of its
  // own.
  if (stat(native.c_str(), &st) != 0) {
    result.refusal = Refusal::Unreadable;
    return result;
  }
  if (!S_ISREG(st.st_mode)) {
    // A folder in its place gives the parser's plain refusal, as a missing file.
    result.refusal = S_ISDIR(st.st_mode) ? Refusal::Unreadable : Refusal::NotPlainFile;
    return result;
  }
  // O_NOCTTY keeps a terminal from becoming the controlling one, and O_CLOEXEC keeps the
  // descriptor out of programs started later.
  int fd = open(native.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    result.refusal = Refusal::Unreadable;
    return result;
  }
  // The path may have come to name something else since the first stat, so the type is checked
  // again on the open descriptor. From here on st describes the very file that is read, and the
  // permission check below depends on that.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    result.refusal = Refusal::NotPlainFile;
    close(fd);
    return result;
  }
  const std::string conf = parent_folder(native);
  const std::string root = parent_folder(conf);
  if (win::others_may_write(st)) result.refused_path = native;
  // The order is file, conf, root, and the first one found open to others is the one named in the
  // error.
  for (const std::string* folder : {&conf, &root}) {
    if (!result.refused_path.empty()) break;
    struct stat folder_st{};
    if (stat(folder->c_str(), &folder_st) == 0 && win::others_may_write(folder_st)) {
      result.refused_path = *folder;
    }
  }
  if (!result.refused_path.empty()) {
    result.refusal = Refusal::OthersMayWrite;
    close(fd);
    return result;
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // A read interrupted by a signal has delivered nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.refusal = Refusal::Unreadable;
      close(fd);
      return result;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Counting the bytes actually read also covers a file that grows meanwhile. Exactly
    // kMaxConfigBytes is still accepted, and the text never exceeds the limit by more than one
    // buffer.
    if (text.size() > kMaxConfigBytes) {
      result.refusal = Refusal::TooLarge;
      close(fd);
      return result;
    }
  }
  close(fd);
  result.text = std::move(text);
  return result;
}

// The configuration needs no entities: a declaration of one, or a reference to
// one that is not predefined, stops the parser (substituting them could make
// a small file grow without bound).
void refuse_entity_decl(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
  // The context arrives as ctx because a new parser context is its own user data. Stopping sets
  // errNo to XML_ERR_USER_STOP, by which parse_config_text recognises the refusal.
  xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}
// Entities declared with NDATA are reported through this separate callback, so entityDecl alone
// would miss them.
void refuse_unparsed_entity_decl(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*,
                                 const xmlChar*) {
  xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}
void refuse_reference(void* ctx, const xmlChar*) {
  xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}

// The parser's own messages are dropped: the standard error stream carries
// this program's messages only.
void drop_structured_error(void*, xmlErrorPtr) {}
void drop_generic_error(void*, const char*, ...) {}

// Returns a tree that the caller must free, or null. refused_entity tells a stop by the handlers
// above from ordinary malformed XML.
xmlDocPtr parse_config_text(const std::string& text, bool& refused_entity) {
  // These handlers are libxml2's global state, not part of the context, so they are saved here and
  // restored on the single way out; an early return in between would leave the silent ones
  // installed.
  xmlStructuredErrorFunc old_structured = xmlStructuredError;
  void* old_structured_context = xmlStructuredErrorContext;
  xmlGenericErrorFunc old_generic = xmlGenericError;
  void* old_generic_context = xmlGenericErrorContext;
  xmlSetStructuredErrorFunc(nullptr, drop_structured_error);
  xmlSetGenericErrorFunc(nullptr, drop_generic_error);
  xmlDocPtr doc = nullptr;
  refused_entity = false;
  if (xmlParserCtxtPtr ctxt = xmlNewParserCtxt()) {
    // Only these three callbacks are replaced; the others in the table go on building the tree.
    ctxt->sax->entityDecl = refuse_entity_decl;
    ctxt->sax->unparsedEntityDecl = refuse_unparsed_entity_decl;
    ctxt->sax->reference = refuse_reference;
    doc = xmlCtxtReadMemory(ctxt, text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                            XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    // A stopped parse may still hand back a tree cut short at the entity, so it is discarded
    // whatever was returned.
    if (ctxt->errNo == XML_ERR_USER_STOP) {
      refused_entity = true;
      if (doc != nullptr) xmlFreeDoc(doc);
      doc = nullptr;
    }
    xmlFreeParserCtxt(ctxt);
  }
  xmlSetStructuredErrorFunc(old_structured_context, old_structured);
  xmlSetGenericErrorFunc(old_generic_context, old_generic);
  return doc;
}

}  // namespace

// For "C:\V\bin\a.exe" the root is "C:\V" and the configuration "C:\V\conf\vl.xml". The markers go
// one level higher, in "C:\conf", beside the root and not inside it.
std::optional<InstallPaths> derive_install_paths(std::string_view program_file, std::string& error) {
  InstallPaths p;
  if (program_file.size() >= kMaxPath) {
    error = "program path is too long\n";
    return std::nullopt;
  }
  p.program_folder = cut_at_last_backslash(program_file);
  p.root = cut_at_last_backslash(p.program_folder);
  // At least two folder levels are needed: "a.exe" has no program folder, and "bin\a.exe" has one
  // but no root.
  if (p.program_folder.empty() || p.root.empty()) {
    error = "cannot find the installation folder above the program's folder\n";
    return std::nullopt;
  }
  std::string parent = cut_at_last_backslash(p.root);
  p.config_file = p.root + "\\conf\\vl.xml";
  p.service_program = p.program_folder + "\\VelmoraServicew.exe";
  p.success_marker = parent + "\\conf\\state-success";
  p.failure_marker = parent + "\\conf\\state-fail";
  // The derived paths can be longer than the program path that passed the check above, so each is
  // measured again.
  for (const std::string* path :
       {&p.config_file, &p.service_program, &p.success_marker, &p.failure_marker}) {
    if (path->size() >= kMaxPath) {
      error = "installation path is too long: " + *path + "\n";
      return std::nullopt;
    }
  }
  return p;
}

// Converts all of the text or nothing: an invalid or cut-off UTF-8 sequence, or a character that
// GB2312 lacks, gives no value instead of a partial one.
std::optional<std::string> utf8_to_gb2312(std::string_view text) {
  iconv_t cd = iconv_open("gb2312", "utf-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // GB2312 never needs more bytes than UTF-8 for the same characters; the
  // buffer also keeps room for a terminating zero.
  size_t n = text.size();
  // One byte is held back for the zero: 3 input bytes give a buffer of 5 with 4 usable, 1 byte
  // gives 2 with 1 usable, and empty text gives just the zero.
  std::vector<char> out(n > 0 ? std::max(2 * n - 1, n + 1) : 1, '\0');
  char* in_ptr = const_cast<char*>(text.data());
  size_t in_left = n;
  char* out_ptr = out.data();
  size_t out_left = out.size() - 1;
  size_t rc = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  // The second call, without input, writes out whatever the converter still holds, so it must come
  // before the length is taken from out_ptr.
  bool ok = rc != static_cast<size_t>(-1) && in_left == 0 &&
            iconv(cd, nullptr, nullptr, &out_ptr, &out_left) != static_cast<size_t>(-1);
  iconv_close(cd);
  if (!ok) return std::nullopt;
  return std::string(out.data(), static_cast<size_t>(out_ptr - out.data()));
}

// Reads leading blanks, one optional sign and then digits up to the first other character, so "
// -12x" gives -12. Without a digit the result is 0 and numeric stays false. Out-of-range values
// are moved to the nearest int limit, with clamped set.
long parse_timeout(std::string_view text, bool& numeric, bool& clamped, bool* whole) {
  numeric = false;
  clamped = false;
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    numeric = true;
    // Growth stops once the value is past INT_MAX + 1, so any number of digits fits in a long
    // long. The + 1 matters for negatives: with INT_MAX as the bound, "-21474836480" would stop at
    // 2147483648 and pass for INT_MIN, unclamped.
    if (value <= static_cast<long long>(INT_MAX) + 1) value = value * 10 + (text[i] - '0');
  }
  // Blanks may follow the number, but nothing else: "30 " is whole, while "30s" and "1.5" are not,
  // although they yield 30 and 1.
  if (whole != nullptr) {
    size_t rest = i;
    while (rest < text.size() && (text[rest] == ' ' || (text[rest] >= '\t' && text[rest] <= '\r'))) {
      ++rest;
    }
    *whole = numeric && rest == text.size();
  }
  // The sign is applied before the range check because the negative side reaches one further than
  // the positive.
  if (negative) value = -value;
  if (value > INT_MAX) {
    value = INT_MAX;
    clamped = true;
  } else if (value < INT_MIN) {
    value = INT_MIN;
    clamped = true;
  }
  return static_cast<long>(value);
}

// A wait of 0 or less is replaced by the default here. timeout_note calls this too, so that its
// message states the same number.
long stop_wait_ms(const ServiceConfig& config) {
  return config.timeout_ms > 0 ? config.timeout_ms : kDefaultStopWaitMs;
}

// The first reason that applies is the one reported, and a whole number from 1 to INT_MAX gives no
// note. "1.5" is reported as not decimal, with 1 ms for both start and stop; "-5" gives 0 ms for
// the start and the default for the stop.
std::optional<std::string> timeout_note(std::string_view text) {
  bool numeric, clamped, whole;
  long value = parse_timeout(text, numeric, clamped, &whole);
  const char* reason;
  if (!numeric) {
    reason = "is not a number";
  } else if (clamped) {
    reason = "is out of range";
  } else if (!whole) {
    reason = "is not a decimal number";
  } else if (value <= 0) {
    reason = "is not above 0";
  } else {
    return std::nullopt;
  }
  // The start counts down from the value, so one at or below 0 tests the
  // markers once, as 0 does.
  const long start = value > 0 ? value : 0;
  ServiceConfig config;
  config.timeout_ms = value;
  const long stop = stop_wait_ms(config);
  std::string note = std::string("\"timeout\" ") + reason + ", " + std::to_string(start) +
                     " ms is used for the synchronous start and ";
  return note + (stop == start ? "for the stop" : std::to_string(stop) + " ms for the stop");
}

// ok is set only at the very end. Each earlier return carries an error text instead, and after the
// parse each must free the document first.
ConfigResult read_config(const std::string& config_file, ConfigReader reader) {
  ConfigResult result;
  const char* not_parsed = "Document not parsed successfully. \n";
  ConfigText read;
  if (std::optional<std::string> native = win::native_path(config_file)) {
    read = read_config_text(*native);
  } else {
    read.refusal = Refusal::Unreadable;
  }
  switch (read.refusal) {
    case Refusal::None: break;
    case Refusal::Unreadable: result.error = not_parsed; return result;
    case Refusal::TooLarge:
      result.error = std::string(not_parsed) + "conf\\vl.xml is larger than " +
                     std::to_string(kMaxConfigBytes) + " bytes, the most it may hold\n";
      return result;
    case Refusal::NotPlainFile:
      result.error = std::string(not_parsed) +
                     "conf\\vl.xml is not a plain file (a pipe or a device, for instance)\n";
      return result;
    case Refusal::OthersMayWrite:
      result.error = std::string(not_parsed) + read.refused_path +
                     " belongs to another user or can be written by others; the configuration "
                     "names the program that the service runs, so it is not used\n";
      return result;
  }
  const std::optional<std::string>& text = read.text;
  bool refused_entity = false;
  xmlDocPtr doc = parse_config_text(*text, refused_entity);
  if (doc == nullptr) {
    result.error = not_parsed;
    if (refused_entity) {
      result.error += "conf\\vl.xml declares or refers to an entity, which the configuration "
                      "does not take\n";
    }
    return result;
  }
  xmlNodePtr root = xmlDocGetRootElement(doc);
  if (root == nullptr) {
    xmlFreeDoc(doc);
    result.error = "empty document\n";
    return result;
  }
  if (xmlStrcmp(root->name, reinterpret_cast<const xmlChar*>("service")) != 0) {
    xmlFreeDoc(doc);
    result.error = "document of the wrong type, root node != service";
    return result;
  }
  ServiceConfig& c = result.config;
  // Ties an element name to the member of result.config that receives its text. Settings missing
  // from the chosen list stay absent, and the conversions further down pass over them.
  struct Key {
    const char* name;
    std::optional<std::string>* target;
  };
  std::vector<Key> keys;
  if (reader == ConfigReader::Controller) {
    keys = {{"id", &c.id}, {"name", &c.name}, {"description", &c.description},
            {"logpath", &c.logpath}, {"auto", &c.auto_start}};
  } else {
    keys = {{"id", &c.id},
            {"logpath", &c.logpath},
            {"synchronous", &c.synchronous},
            {"timeout", &c.timeout_text},
            {"startargument", &c.startargument},
            {"stopargument", &c.stopargument}};
  }
  // The settings both programs read must not differ between them.
  for (const char* shared : {"id", "logpath"}) {
    std::optional<std::string> first;
    for (xmlNodePtr node = root->children; node != nullptr; node = node->next) {
      if (node->type != XML_ELEMENT_NODE ||
          xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(shared)) != 0) {
        continue;
      }
      std::string text = element_text(doc, node);
      if (!first) {
        first = text;
      } else if (text != *first) {
        c.conflicting.push_back(shared);
        break;
      }
    }
  }
  // Counts matched elements, repeats included, not distinct settings. Within the part that is
  // read, a later element overwrites an earlier one of the same name.
  int matches = 0;
  for (xmlNodePtr node = root->children; node != nullptr; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    for (const Key& key : keys) {
      if (xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(key.name)) == 0) {
        *key.target = element_text(doc, node);
        ++matches;
        break;
      }
    }
    if (reader == ConfigReader::Controller && matches >= 5) break;
  }
  // The tree can go now, since element_text made copies and nothing below refers to a node.
  xmlFreeDoc(doc);

  if (!c.id) c.notes.push_back("\"id\" is missing in conf\\vl.xml, the service name is empty");
  // Trimming comes before the conversion and applies to the two command lines alone; blanks around
  // the other settings are kept.
  trim_layout(c.startargument);
  trim_layout(c.stopargument);
  c.id_gb2312 = gb2312_form(c.id, "id", c.notes);
  c.name_gb2312 = gb2312_form(c.name, "name", c.notes);
  convert_setting(c.logpath, "logpath", c.notes);
  convert_setting(c.startargument, "startargument", c.notes);
  convert_setting(c.stopargument, "stopargument", c.notes);
  // The timeout is optional: without the element timeout_ms keeps its initial value and no note is
  // made. An odd value is still used as parsed, with a note saying what takes effect.
  if (c.timeout_text) {
    bool numeric, clamped;
    c.timeout_ms = parse_timeout(*c.timeout_text, numeric, clamped);
    if (std::optional<std::string> note = timeout_note(*c.timeout_text)) c.notes.push_back(*note);
  }
  result.ok = true;
  return result;
}

}  // namespace velmora
