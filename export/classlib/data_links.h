// Data sources and data links: how one dataset follows another.  A
// TDataSource names a dataset; every TDataLink attached to the source hears
// that dataset's events: ActiveChanged when it opens or closes,
// RecordChanged when it moves to another record (field null) or a field of
// the current record changes, CheckBrowseMode before it leaves an edit.
// TMasterDataLink is the link of a detail dataset: it keeps the master's
// fields named by FieldNames and calls OnMasterChange and OnMasterDisable.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "classlib/component.h"
#include "classlib/db_types.h"

namespace classlib {

class TDataSet;
class TDataLink;
class TField;

class TDataSource : public TComponent {
 public:
  explicit TDataSource(TComponent* owner);
  ~TDataSource() override;

  TDataSet* DataSet() const noexcept { return dataSet_; }
  void SetDataSet(TDataSet* dataSet);
  // The links attached to this source.
  const std::vector<TDataLink*>& Links() const noexcept { return links_; }
  // Called by the dataset for each of its events.
  void NotifyLinks(TDataEvent event, const void* info);

 private:
  friend class TDataLink;
  std::vector<TDataLink*> links_;
  TDataSet* dataSet_ = nullptr;
};

class TDataLink {
 public:
  TDataLink() = default;
  virtual ~TDataLink();
  TDataLink(const TDataLink&) = delete;
  TDataLink& operator=(const TDataLink&) = delete;

  TDataSource* DataSource() const noexcept { return dataSource_; }
  void SetDataSource(TDataSource* source);
  TDataSet* DataSet() const;
  // The source's dataset is open.
  bool Active() const noexcept { return active_; }
  // The dataset whose records follow this link's source (for the circular
  // link check); none for a plain link.
  virtual TDataSet* GetDetailDataSet() { return nullptr; }

  void DataEvent(TDataEvent event, const void* info);

 protected:
  virtual void ActiveChanged() {}
  virtual void RecordChanged(TField* field) {}
  virtual void CheckBrowseMode() {}

 private:
  void UpdateActive();

  TDataSource* dataSource_ = nullptr;
  bool active_ = false;
};

class TDetailDataLink : public TDataLink {};

class TMasterDataLink : public TDetailDataLink {
 public:
  explicit TMasterDataLink(TDataSet* detail) : detail_(detail) {}
  TDataSet* GetDetailDataSet() override { return detail_; }
  const std::string& FieldNames() const noexcept { return fieldNames_; }
  void SetFieldNames(const std::string& names);
  // The master's fields named by FieldNames while active.
  const std::vector<TField*>& Fields() const noexcept { return fields_; }

  std::function<void()> OnMasterChange;
  std::function<void()> OnMasterDisable;

 protected:
  void ActiveChanged() override;
  void RecordChanged(TField* field) override;

 private:
  TDataSet* detail_;
  std::string fieldNames_;
  std::vector<TField*> fields_;
};

// True when making source the master of dataSet would let dataSet follow
// itself (source's dataset is dataSet or follows it through links).
bool IsLinkedTo(TDataSource* source, TDataSet* dataSet);

}  // namespace classlib
