/*
 * Keeps the link between an owner and its components correct from both sides, so that either may
 * be destroyed first.
 */
#include "platform/component.h"

#include <algorithm>

void FreeObject(TObject* object) {
  if (!object) return;
  object->BeforeDestruction();
  delete object;
}

TComponent::TComponent(TComponent* owner) : owner_(owner) {
  if (owner_) {
    if (owner_->state_.Contains(csDesigning)) state_.Include(csDesigning);
    owner_->InsertComponent(this);
  }
}

TComponent::~TComponent() {
  state_.Include(csDestroying);
  DestroyComponents();
  if (owner_) owner_->RemoveComponent(this);
}

void TComponent::SetDesigning(bool designing) {
  if (designing)
    state_.Include(csDesigning);
  else
    state_.Exclude(csDesigning);
}

void TComponent::DestroyComponents() {
  while (!components_.empty()) {
    TComponent* last = components_.back();
    components_.pop_back();
    // With the list entry and the back pointer both gone, the component's destructor skips
    // RemoveComponent, and this loop alone changes the list it walks.
    last->owner_ = nullptr;
    FreeObject(last);
  }
}

void TComponent::InsertComponent(TComponent* component) {
  components_.push_back(component);
}

void TComponent::RemoveComponent(TComponent* component) {
  auto it = std::find(components_.begin(), components_.end(), component);
  if (it != components_.end()) components_.erase(it);
}
