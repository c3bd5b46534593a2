#pragma once

#include "Velmora/ModelAccess/CustomModelInstance.h"
#include "Velmora/ModelAccess/RemoteModelItem.h"

#include <functional>

namespace velmora::pickers {

using InstancePredicate = std::function<bool(const modelaccess::CustomModelInstance&)>;
// Called with the entry's provider and slug.
using AccountPredicate = std::function<bool(const QString& provider, const QString& slug)>;
using InstancePick = std::function<void(const modelaccess::CustomModelInstance&)>;
using RemotePick = std::function<void(const modelaccess::RemoteModelItem&)>;

// What a host hands to a picker: which rows carry the check mark and what a pick does. Without a
// pick callback a pick writes the application's default model.
struct PickerConfig {
    InstancePredicate isInstanceSelected;
    AccountPredicate isAccountSelected;
    InstancePick onPickInstance;
    RemotePick onPickRemote;

    // The default model's predicates and no pick callbacks (the providers settings page).
    static PickerConfig defaultModel();
};

// Whether the default model is that instance / that account model. Both read the settings afresh
// and compare exactly.
bool defaultIsInstanceSelected(const modelaccess::CustomModelInstance& instance);
bool defaultIsAccountSelected(const QString& provider, const QString& modelId);

// The default pick: writes the instance or account model as the application's default model.
void writeDefaultInstance(const modelaccess::CustomModelInstance& instance);
void writeDefaultRemote(const modelaccess::RemoteModelItem& item);

} // namespace velmora::pickers
