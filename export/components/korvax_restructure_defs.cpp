/*
 * Searches a restructure's field list from the front, so the first of two equal names wins; Find
 * builds on FindDef and turns its null into an error.
 */
#include "components/korvax_restructure_defs.h"

#include "classlib/component.h"
#include "classlib/db_errors.h"

namespace korvax::components {

TRestructureFieldDef* TRestructureFieldDefs::FindDef(const std::string& name) const {
  for (const auto& d : defs_)
    if (classlib::SameText(d->Name, name)) return d.get();
  return nullptr;
}

TRestructureFieldDef& TRestructureFieldDefs::Find(const std::string& name) const {
  TRestructureFieldDef* d = FindDef(name);
  if (d == nullptr) classlib::DatabaseErrorFmt(classlib::SFieldNotFound, name);
  return *d;
}

}  // namespace korvax::components
