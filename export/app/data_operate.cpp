/*
 * Runs SQL for the export and makes GUID text. Both SQL helpers turn a std::exception thrown by
 * execution into an error dialog and a false or null answer, so RunExport can go on to its next
 * clearing command after one fails. Their messages pass through ExceptionText first, because
 * TExportUi takes UTF-8.
 */
#include "data_operate.h"

#include <cstdio>
#include <random>

#include "classlib/exceptions.h"
#include "platform/codepage.h"

namespace exportapp {

namespace {

// Validates by attempting a conversion from code page 65001 (UTF-8); the converted text is
// discarded.
bool IsUtf8(const std::string& s) {
  std::string out;
  return platform::TryCodePageToUtf8(s, 65001, out);
}

}  // namespace

std::string ExceptionText(const std::exception& e) {
  const std::string text = e.what();
  if (dynamic_cast<const jet::EOleException*>(&e) != nullptr || IsUtf8(text)) return text;
  return platform::AnsiToUtf8(text);
}

std::string CDataOperate::NewGuidString() {
  // A version 4 GUID from the system's random source.
  static thread_local std::random_device device;
  std::uint8_t b[16];
  for (int i = 0; i < 16; i += 4) {
    const std::uint32_t r = device();
    for (int k = 0; k < 4; ++k) b[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
  }
  // The high half of byte 6 becomes 4, the version: 0xAB gives 0x4B, so the third group starts
  // with "4".
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  // The top two bits become binary 10, the variant: 0xFF gives 0xBF.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 hyphens and the terminator.
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

bool CDataOperate::ExecSQL(jet::AdoConnection& connection, const std::string& text, TExportUi& ui) {
  jet::AdoQuery query(connection);
  query.SetSQL(text);
  try {
    query.ExecSQL();
  } catch (const std::exception& e) {
    ui.ShowError(ExceptionText(e));
    return false;
  }
  return true;
}

std::unique_ptr<jet::AdoQuery> CDataOperate::OpenQuery(jet::AdoConnection& connection, const std::string& text,
                                                       TExportUi& ui, std::string* error) {
  auto query = std::make_unique<jet::AdoQuery>(connection);
  query->SetSQL(text);
  try {
    query->Open();
  } catch (const std::exception& e) {
    const std::string message = ExceptionText(e);
    if (error != nullptr) *error = message;
    ui.ShowError(message);
    return nullptr;
  }
  return query;
}

}  // namespace exportapp
