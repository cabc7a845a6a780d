/*
 * Connects datasets to their followers: a dataset tells its sources of an event, NotifyLinks
 * passes it to each attached link, and DataEvent turns it into one of the link's virtual calls.
 * Source and link point at each other, so attaching, detaching and destruction must update both
 * sides. A link's cached active_ decides whether record events get through, and a master link also
 * needs resolved fields before it reports a change.
 */
#include "classlib/data_links.h"

#include <algorithm>

#include "classlib/dataset.h"

namespace classlib {

TDataSource::TDataSource(TComponent* owner) : TComponent(owner) {}

TDataSource::~TDataSource() {
  while (!links_.empty()) links_.back()->SetDataSource(nullptr);
  SetDataSet(nullptr);
}

void TDataSource::SetDataSet(TDataSet* dataSet) {
  if (dataSet == dataSet_) return;
  if (dataSet_ != nullptr) dataSet_->RemoveDataSource(this);
  dataSet_ = dataSet;
  if (dataSet_ != nullptr) dataSet_->AddDataSource(this);
  // Links are told from a copy because a handler may attach or detach links, and only once
  // dataSet_ is final, since UpdateActive reads it back.
  for (TDataLink* l : std::vector<TDataLink*>(links_)) l->DataEvent(deUpdateState, nullptr);
}

void TDataSource::NotifyLinks(TDataEvent event, const void* info) {
  for (TDataLink* l : std::vector<TDataLink*>(links_)) l->DataEvent(event, info);
}

TDataLink::~TDataLink() {
  if (dataSource_ != nullptr) {
    auto& v = dataSource_->links_;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
  }
}

void TDataLink::SetDataSource(TDataSource* source) {
  if (source == dataSource_) return;
  if (dataSource_ != nullptr) {
    auto& v = dataSource_->links_;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
  }
  dataSource_ = source;
  if (dataSource_ != nullptr) dataSource_->links_.push_back(this);
  UpdateActive();
}

TDataSet* TDataLink::DataSet() const { return dataSource_ != nullptr ? dataSource_->DataSet() : nullptr; }

void TDataLink::UpdateActive() {
  const bool now = DataSet() != nullptr && DataSet()->Active();
  // Only a change between closed and open calls ActiveChanged; repeated state events stop here.
  if (now == active_) return;
  active_ = now;
  ActiveChanged();
}

void TDataLink::DataEvent(TDataEvent event, const void* info) {
  switch (event) {
    case deUpdateState: UpdateActive(); break;
    case deDataSetChange: case deDataSetScroll: case deRecordChange:
      if (active_) RecordChanged(nullptr);
      break;
    case deFieldChange:
      if (active_) RecordChanged(static_cast<TField*>(const_cast<void*>(info)));
      break;
    case deCheckBrowseMode:
      if (active_) CheckBrowseMode();
      break;
    default: break;
  }
}

void TMasterDataLink::SetFieldNames(const std::string& names) {
  if (names == fieldNames_) return;
  fieldNames_ = names;
  ActiveChanged();
}

void TMasterDataLink::ActiveChanged() {
  fields_.clear();
  if (Active() && DataSet() != nullptr) {
    try {
      fields_ = DataSet()->GetFieldList(fieldNames_);
    } catch (...) {
      // Empty fields_ keep RecordChanged silent until a later ActiveChanged resolves the names.
      fields_.clear();
      throw;
    }
    if (OnMasterChange) OnMasterChange();
  } else if (OnMasterDisable) {
    OnMasterDisable();
  }
}

void TMasterDataLink::RecordChanged(TField* field) {
  if (fields_.empty() || !OnMasterChange) return;
  // A null field means the whole record changed, so it counts for every master field.
  if (field == nullptr || std::find(fields_.begin(), fields_.end(), field) != fields_.end()) OnMasterChange();
}

bool IsLinkedTo(TDataSource* source, TDataSet* dataSet) {
  for (int depth = 0; source != nullptr && depth < 64; ++depth) {
    TDataSet* d = source->DataSet();
    if (d == nullptr) return false;
    if (d == dataSet) return true;
    source = d->GetDataSource();
  }
  // A source left after 64 steps means a loop or a very long chain, and both count as linked.
  return source != nullptr;
}

}  // namespace classlib
