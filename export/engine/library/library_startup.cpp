/*
 * Starts and stops the engine library's process-wide state. FinalizeEngineLibrary tears down in
 * the reverse order of InitializeEngineLibrary, so whatever was created earlier still exists while
 * the later parts are freed.
 */
#include "engine/library/library_startup.h"

#include "engine/library/exp_token.h"
#include "engine/library/file_registry.h"
#include "engine/library/languages.h"
#include "engine/library/locale_routines.h"
#include "engine/library/records_bitmap.h"

namespace korvax {

void InitializeEngineLibrary() {
  RunningOnWindows95 = GetOSVersion() == 4 * kCurrencyScale && GetOSPlatform() == 1;
  InitializeExpTokenPool();
  CreateRecordsBitmapPool();
  CreateLanguageCharMaps();
  InitializeFileRegistry();
}

void FinalizeEngineLibrary() {
  FinalizeFileRegistry();
  FreeLanguageCharMaps();
  FreeRecordsBitmapPool();
  FinalizeExpTokenPool();
}

}  // namespace korvax
