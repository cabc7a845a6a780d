// Sets the process code page for the life of a test body and restores the
// previous one afterwards, also when an assertion ends the body early.
#pragma once

#include "platform/codepage.h"

namespace korvax::testing {

class CodePageScope {
 public:
  explicit CodePageScope(int codePage) : saved_(platform::ProcessCodePage()) {
    platform::SetProcessCodePage(codePage);
  }
  ~CodePageScope() { platform::SetProcessCodePage(saved_); }
  CodePageScope(const CodePageScope&) = delete;
  CodePageScope& operator=(const CodePageScope&) = delete;

 private:
  int saved_;
};

}  // namespace korvax::testing
