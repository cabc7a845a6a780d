// The restructure definitions of a table component: the field and index
// definitions a restructure of the table would work from.  The table makes
// both lists empty and keeps them for its lifetime; nothing in this system
// fills them (they keep stored forms of the component whole), but a caller
// may.  A property change of the table clears their updated flags.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "classlib/db_types.h"

namespace korvax::components {

class TKORVAXTable;

// One field of a restructure.
class TRestructureFieldDef {
 public:
  virtual ~TRestructureFieldDef() = default;
  std::string Name;
  classlib::TFieldType DataType = classlib::ftUnknown;
  std::int32_t Size = 0;
  std::int32_t FieldNo = 0;
  bool Required = false;
};

// One index of a restructure.
class TRestructureIndexDef {
 public:
  virtual ~TRestructureIndexDef() = default;
  std::string Name;
  std::string Fields;  // field names joined by ";"
  std::uint8_t Options = 0;
};

// An owned list of definitions of one table; destroying it (or Clear)
// frees the definitions, the last first.
template <typename Def>
class TRestructureDefList {
 public:
  explicit TRestructureDefList(TKORVAXTable* table) : table_(table) {}
  ~TRestructureDefList() { Clear(); }
  TRestructureDefList(const TRestructureDefList&) = delete;
  TRestructureDefList& operator=(const TRestructureDefList&) = delete;

  TKORVAXTable* Table() const noexcept { return table_; }
  int Count() const noexcept { return static_cast<int>(defs_.size()); }
  Def& operator[](int index) const { return *defs_.at(static_cast<std::size_t>(index)); }
  // Appends a definition; the list owns it from now on.
  Def& Add(std::unique_ptr<Def> def) {
    defs_.push_back(std::move(def));
    return *defs_.back();
  }
  Def& Add() { return Add(std::make_unique<Def>()); }
  void Clear() noexcept {
    while (!defs_.empty()) defs_.pop_back();
  }
  bool Updated() const noexcept { return updated_; }
  void SetUpdated(bool on) noexcept { updated_ = on; }

 protected:
  std::vector<std::unique_ptr<Def>> defs_;

 private:
  TKORVAXTable* table_;
  bool updated_ = false;
};

class TRestructureFieldDefs : public TRestructureDefList<TRestructureFieldDef> {
 public:
  using TRestructureDefList::TRestructureDefList;
  // Case ignored; null when missing.
  TRestructureFieldDef* FindDef(const std::string& name) const;
  // Case ignored; "Field '%s' not found" (EDatabaseError) when missing.
  TRestructureFieldDef& Find(const std::string& name) const;
};

class TRestructureIndexDefs : public TRestructureDefList<TRestructureIndexDef> {
 public:
  using TRestructureDefList::TRestructureDefList;
};

}  // namespace korvax::components
