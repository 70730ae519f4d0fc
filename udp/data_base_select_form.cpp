// TDataBaseSelectForm: the choice of a data source for the module database import, kept as an
// index into the alias names until OK hands it to the caller.
#include "udp/data_base_select_form.h"

TDataBaseSelectForm::TDataBaseSelectForm(std::vector<std::string> aliases)
    : mAliases(std::move(aliases)), mSelected(mAliases.empty() ? -1 : 0) {}

void TDataBaseSelectForm::Select(int index) {
  if (index >= 0 && index < static_cast<int>(mAliases.size())) mSelected = index;
}

bool TDataBaseSelectForm::Ok() {
  if (mSelected < 0) return false;
  mAlias = mAliases[static_cast<size_t>(mSelected)];
  return true;
}
