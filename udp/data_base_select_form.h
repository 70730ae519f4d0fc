// The choice of a data source for the module database import: a drop-down list of the alias
// names with the first one preselected; OK keeps the selection for the caller.
#pragma once

#include <string>
#include <vector>

class TDataBaseSelectForm {
 public:
  explicit TDataBaseSelectForm(std::vector<std::string> aliases);

  const std::vector<std::string>& Aliases() const { return mAliases; }
  // The selected index, -1 when the list is empty.
  int SelectedIndex() const { return mSelected; }
  // Ignored outside the list.
  void Select(int index);
  // Keeps the selected alias; false when there is nothing to choose.
  bool Ok();
  // The alias stored by Ok, empty before.
  const std::string& Alias() const { return mAlias; }

 private:
  std::vector<std::string> mAliases;
  int mSelected;
  std::string mAlias;
};
