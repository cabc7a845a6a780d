// TSpareTableFiles: the files a temporary result table leaves to its
// session for the next one.
#pragma once

#include <string>

#include "engine/library/file_handler.h"

namespace korvax {

// The open data and index files of a temporary result table after its last
// close, kept by the session for the next temporary result table made in
// the same folder, which takes the name and empties the files instead of
// reserving a name and creating files.  Files that go unused are closed and
// deleted, as a temporary table's files are at its close.
struct TSpareTableFiles {
  TSpareTableFiles() = default;
  ~TSpareTableFiles();
  TSpareTableFiles(const TSpareTableFiles&) = delete;
  TSpareTableFiles& operator=(const TSpareTableFiles&) = delete;
  std::string Folder;     // the directory's path
  std::string TableName;  // the table's name in it
  TFileHandler Data;
  TFileHandler Index;
};

}  // namespace korvax
