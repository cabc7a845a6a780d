#include "engine/library/library_startup.h"

#include <gtest/gtest.h>

#include "engine/library/exp_token.h"
#include "engine/library/file_registry.h"
#include "engine/library/languages.h"
#include "engine/library/locale_routines.h"
#include "engine/library/records_bitmap.h"

namespace korvax {
namespace {

// Start and stop twice in one process; under ASan the pooled bitmaps, cached
// maps and registered files of each round must all be freed by the stop.
TEST(LibraryStartup, StartsAndStopsTwice) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    InitializeEngineLibrary();
    ASSERT_NE(ExpTokenPool(), nullptr);
    ASSERT_NE(RecordsBitmapPool(), nullptr);
    ASSERT_NE(LanguageCharMaps(), nullptr);
    ASSERT_NE(FileList(), nullptr);
    EXPECT_FALSE(RunningOnWindows95);

    InitializeEngineLibrary();  // a second start keeps the objects
    TRecordsBitmap* bitmap = NewRecordsBitmap();
    bitmap->SetRecordCount(5000);
    FreeRecordsBitmap(bitmap);
    EXPECT_EQ(RecordsBitmapPool()->Count(), 1u);
    TLanguageCharMap map{};
    GetLanguageCharMap(1033, 0, map);
    EXPECT_EQ(LanguageCharMaps()->Count(), 1u);
    TAbstractFile* object = nullptr;
    ASSERT_GT(FileList()->CreateFile("memory.dat", true, false, object), 0);

    FinalizeEngineLibrary();
    EXPECT_EQ(ExpTokenPool(), nullptr);
    EXPECT_EQ(RecordsBitmapPool(), nullptr);
    EXPECT_EQ(LanguageCharMaps(), nullptr);
    EXPECT_EQ(FileList(), nullptr);
  }
  // Without the library, bitmaps are plain allocations.
  TRecordsBitmap* loose = NewRecordsBitmap();
  ASSERT_NE(loose, nullptr);
  FreeRecordsBitmap(loose);
  EXPECT_EQ(loose, nullptr);
}

}  // namespace
}  // namespace korvax
